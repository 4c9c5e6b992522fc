#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "listen_platform.h"
#include "local_server.h"
#include "tls_context.h"
#include "ws_client.h"

namespace tessaran::signaling {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the sessions share with the server: the handler, the settings and the registry that
// graceful shutdown walks.
struct serverCore {
  std::shared_ptr<LocalServer> handler;
  HTTPSettings settings;

  std::mutex mu;  // guards sessions, busy and shuttingDown
  std::condition_variable cv;
  // Each session's close-if-idle operation, by session.
  std::unordered_map<const void*, std::function<void()>> sessions;
  std::size_t busy = 0;  // sessions with a request in progress
  bool shuttingDown = false;
};

// One HTTP connection, plain or TLS: reads requests one after another (keep-alive) until it is
// closed or hands its stream over to a WebSocket client.
template <class Stream>
class httpSession : public std::enable_shared_from_this<httpSession<Stream>> {
 public:
  // tls: the context of a TLS stream (null for a plain one); kept alive with the stream.
  httpSession(tcp::socket&& socket, serverCore& core, std::shared_ptr<ConnSlot> slot,
              std::shared_ptr<TLSContext> tls)
      : stream_(makeStream(std::move(socket), tls)),
        core_(core),
        slot_(std::move(slot)),
        tls_(std::move(tls)) {}
  ~httpSession() {
    std::lock_guard lock(core_.mu);
    core_.sessions.erase(this);
    if (busy_) --core_.busy;
    core_.cv.notify_all();
  }

  void start() {
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.emplace(this, [w = this->weak_from_this()] {
        if (auto self = w.lock()) self->closeIfIdle();
      });
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
#ifdef TESSARAN_TLS
      if constexpr (kTLS) {
        self->lowest().expires_after(self->core_.settings.RequestTimeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) {
            self->lowest().close();
            return;
          }
          self->readRequest();
        });
      } else {
        self->readRequest();
      }
#else
      self->readRequest();
#endif
    });
  }

  // From Shutdown: closes the connection unless a request is being answered.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->lowest().close();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  static Stream makeStream(tcp::socket&& socket, const std::shared_ptr<TLSContext>& tls) {
#ifdef TESSARAN_TLS
    if constexpr (kTLS) {
      return Stream(std::move(socket), tls->ctx);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
#else
    (void)tls;
    return Stream(std::move(socket));
#endif
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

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
      lowest().close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    // Near the cap, a connection that only holds its place goes sooner.
    lowest().expires_after(core_.handler->nearConnectionCap() ? core_.settings.BusyRequestTimeout
                                                              : core_.settings.RequestTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRequest(ec);
                     });
  }

  void onRequest(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        setBusy(true);
        StringResponse res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Request Entity Too Large\n";
        res.keep_alive(false);
        res.prepare_payload();
        write(Response(std::move(res)), false);
        return;
      }
      lowest().close();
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
      auto admitted = core_.handler->admitWS(req, *slot_);
      if (auto* adm = std::get_if<Admission>(&admitted)) {
        // The stream now belongs to the WebSocket client.
        lowest().expires_never();
        auto client = std::make_shared<wsClient<Stream>>(std::move(stream_), std::move(*adm),
                                                         core_.handler, std::move(slot_), tls_);
        client->Start(std::move(req));
        return;
      }
      write(std::move(std::get<Response>(admitted)), req.method() == http::verb::head);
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
    lowest().expires_after(core_.settings.RequestTimeout);
    std::visit(
        [this, held](auto& r) {
          // Beast sends no body for an empty_body, but the Content-Length stays.
          http::async_write(stream_, r,
                            [self = this->shared_from_this(), held, keep = r.keep_alive()](
                                beast::error_code ec, std::size_t) { self->onWritten(ec, keep); });
        },
        *held);
  }

  void onWritten(beast::error_code ec, bool keepAlive) {
    if (ec || !keepAlive) {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().close();
      return;
    }
    readRequest();
  }

  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  serverCore& core_;
  std::shared_ptr<ConnSlot> slot_;  // handed to the WebSocket client that takes the stream
  std::shared_ptr<TLSContext> tls_;
  bool busy_ = false;  // strand only; mirrored in core_.busy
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

  std::unique_ptr<TLSFiles> tls;  // with a certificate: every connection is TLS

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
      if (tls) {
#ifdef TESSARAN_TLS
        if (auto ctx = tls->Current()) {
          std::make_shared<httpSession<TLSStream>>(std::move(s), core, std::move(slot),
                                                   std::move(ctx))
              ->start();
        }
#endif
      } else {
        std::make_shared<httpSession<beast::tcp_stream>>(std::move(s), core, std::move(slot),
                                                         nullptr)
            ->start();
      }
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
  if (!im.core.settings.TLSCert.empty() || !im.core.settings.TLSKey.empty()) {
    im.tls = std::make_unique<TLSFiles>(im.core.settings.TLSCert, im.core.settings.TLSKey);
    if (Error err = im.tls->Load(); err) return err;
  }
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
  std::vector<std::function<void()>> open;
  {
    std::lock_guard lock(im.core.mu);
    im.core.shuttingDown = true;
    for (auto& [p, closeIfIdle] : im.core.sessions) open.push_back(closeIfIdle);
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
  for (auto& closeIfIdle : open) closeIfIdle();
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
