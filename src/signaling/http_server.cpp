#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "listen_platform.h"
#include "local_server.h"

namespace tessaran::signaling {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class httpSession;

// What the sessions share with the server: the handler, the settings and the registry that
// graceful shutdown walks.
struct serverCore {
  std::shared_ptr<LocalServer> handler;
  HTTPSettings settings;

  std::mutex mu;  // guards sessions, busy and shuttingDown
  std::condition_variable cv;
  std::unordered_map<httpSession*, std::weak_ptr<httpSession>> sessions;
  std::size_t busy = 0;  // sessions with a request in progress
  bool shuttingDown = false;
};

// One HTTP connection: reads requests one after another (keep-alive) until it is closed or
// hands its stream over to a WebSocket client.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket&& socket, serverCore& core, std::shared_ptr<ConnSlot> slot)
      : stream_(std::move(socket)), core_(core), slot_(std::move(slot)) {}
  ~httpSession() {
    std::lock_guard lock(core_.mu);
    core_.sessions.erase(this);
    if (busy_) --core_.busy;
    core_.cv.notify_all();
  }

  void start() {
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.emplace(this, weak_from_this());
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // From Shutdown: closes the connection unless a request is being answered.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.close();
    });
  }

 private:
  void setBusy(bool b) {
    std::lock_guard lock(core_.mu);
    if (b == busy_) return;
    busy_ = b;
    if (b) {
      ++core_.busy;
    } else {
      --core_.busy;
    }
    core_.cv.notify_all();
  }

  bool shuttingDown() {
    std::lock_guard lock(core_.mu);
    return core_.shuttingDown;
  }

  void readRequest() {
    setBusy(false);
    if (shuttingDown()) {
      stream_.close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(core_.settings.RequestTimeout);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        setBusy(true);
        Request req;
        req.version(11);
        req.keep_alive(false);
        StringResponse res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Request Entity Too Large\n";
        res.keep_alive(false);
        res.prepare_payload();
        write(Response(std::move(res)), false);
        return;
      }
      stream_.close();
      return;
    }
    setBusy(true);
    Request req = parser_->release();
    if (auto refused = core_.handler->refuseForeignHost(req)) {
      write(std::move(*refused), req.method() == http::verb::head);
      return;
    }
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") {
      stream_.expires_never();
      auto refused = core_.handler->handleWS(stream_, req, slot_);
      if (!refused) return;  // the stream now belongs to the WebSocket client
      write(std::move(*refused), req.method() == http::verb::head);
      return;
    }
    write(core_.handler->handleHTTP(req), req.method() == http::verb::head);
  }

  void write(Response res, bool head) {
    if (head) {
      // Same header as GET, no body.
      res = std::visit(
          [](auto& r) {
            EmptyResponse e{r.result(), r.version()};
            for (const auto& f : r) e.insert(f.name_string(), f.value());
            e.keep_alive(r.keep_alive());
            if (auto n = r.payload_size()) e.content_length(*n);
            return Response(std::move(e));
          },
          res);
    }
    auto held = std::make_shared<Response>(std::move(res));
    stream_.expires_after(core_.settings.RequestTimeout);
    std::visit(
        [this, held](auto& r) {
          // Beast sends no body for an empty_body, but the Content-Length stays.
          http::async_write(stream_, r,
                            [self = shared_from_this(), held, keep = r.keep_alive()](
                                beast::error_code ec, std::size_t) { self->onWritten(ec, keep); });
        },
        *held);
  }

  void onWritten(beast::error_code ec, bool keepAlive) {
    if (ec || !keepAlive) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.close();
      return;
    }
    readRequest();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  serverCore& core_;
  std::shared_ptr<ConnSlot> slot_;  // handed to the WebSocket client that takes the stream
  bool busy_ = false;               // strand only; mirrored in core_.busy
};

}  // namespace

struct HTTPServer::Impl {
  std::string addr;
  serverCore core;
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer retry{acceptor.get_executor()};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  // The shutdown task.
  ContextPtr stopShutdownTask;
  std::thread shutdownTask;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little and accept again.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code e) {
          if (!e && acceptor.is_open()) accept();
        });
        return;
      }
      beast::error_code ignored;
      const auto peer = s.remote_endpoint(ignored);
      auto slot = ignored ? nullptr : core.handler->admitConnection(peer.address());
      if (!slot) {
        s.close(ignored);
        accept();
        return;
      }
      s.set_option(tcp::no_delay(true), ignored);  // small signalling messages go out at once
      std::make_shared<httpSession>(std::move(s), core, std::move(slot))->start();
      accept();
    });
  }
};

HTTPServer::HTTPServer(std::string addr, std::shared_ptr<LocalServer> handler,
                       HTTPSettings settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->core.handler = std::move(handler);
  impl_->core.settings = settings;
}

HTTPServer::~HTTPServer() {
  if (impl_->stopShutdownTask) {
    impl_->stopShutdownTask->Cancel();
    impl_->shutdownTask.join();
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Sockets die with the io_context below; the rooms must not keep any of them past it.
  if (impl_->core.handler) impl_->core.handler->dropClients();
}

Error HTTPServer::ListenAndServe() {
  Impl& im = *impl_;
  const auto colon = im.addr.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("listen tcp {}: missing port", im.addr));
  std::string host = im.addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string portText = im.addr.substr(colon + 1);
  const auto fail = [&](std::string_view op, const beast::error_code& ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Error(fmt::format("listen tcp {}: {}: {}", im.addr, op, ec.message()));
  };

  beast::error_code ec;
  tcp::resolver resolver(im.ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, portText,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail("lookup", ec);
  const tcp::endpoint ep = results.begin()->endpoint();
  im.acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  prepareListener(im.acceptor, ec);
  if (ec) return fail("socket", ec);
  im.acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  im.port = im.acceptor.local_endpoint(ec).port();

  im.accept();
  const int n = std::max(1, im.core.settings.Threads);
  for (int i = 0; i < n; ++i) im.threads.emplace_back([&im] { im.ioc.run(); });
  return Error();
}

std::uint16_t HTTPServer::Port() const { return impl_->port; }

Error HTTPServer::Shutdown(const ContextPtr& ctx) {
  Impl& im = *impl_;
  std::vector<std::shared_ptr<httpSession>> open;
  {
    std::lock_guard lock(im.core.mu);
    im.core.shuttingDown = true;
    for (auto& [p, w] : im.core.sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(im.acceptor.get_executor(), [&im, &closed] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    im.retry.cancel();
    closed.set_value();
  });
  if (!im.threads.empty()) done.wait();
  for (auto& s : open) s->closeIfIdle();
  open.clear();

  auto wake = ctx->AfterFunc([&im] {
    std::lock_guard lock(im.core.mu);
    im.core.cv.notify_all();
  });
  std::unique_lock lock(im.core.mu);
  im.core.cv.wait(lock, [&] { return im.core.busy == 0 || ctx->Done(); });
  if (im.core.busy != 0) return ctx->Err();
  return Error();
}

void HTTPServer::ShutdownOnCancel(const ContextPtr& trigger, Clock::duration deadline) {
  if (impl_->stopShutdownTask) return;
  impl_->stopShutdownTask = Context::WithCancel(trigger);
  impl_->shutdownTask = std::thread([this, trigger, deadline, stop = impl_->stopShutdownTask] {
    stop->Wait();
    if (!trigger->Done()) return;  // the server is going away without an interrupt
    auto ctx = Context::WithTimeout(Context::Background(), deadline);
    (void)Shutdown(ctx);
    ctx->Cancel();
  });
}

}  // namespace tessaran::signaling
