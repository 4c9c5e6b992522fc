#include "signal_conn.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>

#include "protocol.h"
#include "text.h"
#include "trust_store.h"

namespace tessaran::webrtcagent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The start of a refusal's body as one printable line ("" when there is none).
std::string declineText(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out.empty() ? out : ": " + out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct SignalConn::Impl {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context sslCtx{ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  asio::steady_timer deadline{ioc};
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<TlsWS> tls;
  beast::flat_buffer readBuf;
  bool closed = false;    // io thread only
  bool timedOut = false;  // io thread only
  Clock::duration idleTimeout{};
  std::thread thread;

  Impl() {
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    Close();
    work.reset();
    thread.join();
  }

  // Liveness (io thread only): whatever arrives, a message or a pong, proves the connection
  // alive; after half the idle limit of silence a ping frame goes out, and a connection silent
  // for the whole limit is closed, which ends the pending read.
  asio::steady_timer liveness{ioc};
  Clock::time_point lastHeard{};
  bool pinging = false;
  bool silent = false;

  void startLiveness() {
    if (closed) return;
    lastHeard = Clock::now();
    auto onControl = [this](websocket::frame_type, beast::string_view) {
      lastHeard = Clock::now();
    };
    if (plain) {
      plain->control_callback(onControl);
    } else {
      tls->control_callback(onControl);
    }
    checkLiveness();
  }

  void checkLiveness() {
    if (closed) return;
    const auto quiet = Clock::now() - lastHeard;
    if (quiet >= idleTimeout) {
      silent = true;
      closeNow();
      return;
    }
    if (quiet >= idleTimeout / 2 && !pinging) {
      pinging = true;
      auto done = [this](boost::system::error_code) { pinging = false; };
      if (plain) {
        plain->async_ping({}, done);
      } else {
        tls->async_ping({}, done);
      }
    }
    liveness.expires_after(std::min<Clock::duration>(idleTimeout / 4, std::chrono::seconds(5)));
    liveness.async_wait([this](boost::system::error_code ec) {
      if (!ec) checkLiveness();
    });
  }

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
  }

  void Close() {
    asio::post(ioc, [this] { closeNow(); });
  }
  void closeNow() {
    closed = true;
    deadline.cancel();
    liveness.cancel();
    resolver.cancel();
    if (plain || tls) {
      boost::system::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close();
    }
  }

  // Starts an operation on the io thread and waits for its completion code. start receives a
  // callback to call with the result; an already closed connection fails at once.
  template <typename Start>
  boost::system::error_code await(Start&& start) {
    std::promise<boost::system::error_code> done;
    auto result = done.get_future();
    asio::post(ioc, [&] {
      if (closed) {
        done.set_value(asio::error::operation_aborted);
        return;
      }
      start([&done](boost::system::error_code ec) { done.set_value(ec); });
    });
    return result.get();
  }
};

SignalConn::SignalConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalConn::~SignalConn() = default;

void SignalConn::Close() { impl_->Close(); }

std::pair<std::shared_ptr<SignalConn>, Error> SignalConn::Dial(const ContextPtr& ctx,
                                                               const std::string& url,
                                                               const DialSettings& settings) {
  auto [u, perr] = ParseWebSocketURL(url);
  if (perr) return {nullptr, perr};
  const ProxySetting proxy = ProxyFor(u);

  auto impl = std::make_unique<Impl>();
  Impl* im = impl.get();
  if (u.TLS) {
    boost::system::error_code ec;
    addSystemTrustedRoots(im->sslCtx.native_handle());
    if (!settings.ExtraCAFile.empty()) {
      im->sslCtx.load_verify_file(settings.ExtraCAFile, ec);
      if (ec) return {nullptr, Error(fmt::format("certificati CA: {}", ec.message()))};
    }
    im->sslCtx.set_verify_mode(ssl::verify_peer);
    im->tls = std::make_unique<Impl::TlsWS>(im->ioc, im->sslCtx);
  } else {
    im->plain = std::make_unique<Impl::PlainWS>(im->ioc);
  }

  auto reg = ctx->AfterFunc([im] { im->Close(); });
  asio::post(im->ioc, [im, timeout = settings.HandshakeTimeout] {
    im->deadline.expires_after(timeout);
    im->deadline.async_wait([im](boost::system::error_code ec) {
      if (ec) return;
      im->timedOut = true;
      im->closeNow();
    });
  });

  auto fail = [&](std::string_view stage, boost::system::error_code ec) {
    reg.Release();
    std::shared_ptr<SignalConn> none;
    if (ctx->Done()) return std::make_pair(none, ctx->Err());
    std::promise<bool> timed;
    auto f = timed.get_future();
    asio::post(im->ioc, [&] { timed.set_value(im->timedOut); });
    if (f.get()) return std::make_pair(none, Error(fmt::format("{}: i/o timeout", stage)));
    return std::make_pair(none, Error(fmt::format("{}: {}", stage, ec.message())));
  };

  const std::string connectHost = proxy.Host.empty() ? u.Host : proxy.Host;
  const std::string connectPort = proxy.Host.empty() ? u.Port : proxy.Port;
  const std::string dialStage = fmt::format("dial tcp {}:{}", connectHost, connectPort);

  tcp::resolver::results_type endpoints;
  auto ec = im->await([&](auto done) {
    im->resolver.async_resolve(
        connectHost, connectPort,
        [&endpoints, done](boost::system::error_code e, tcp::resolver::results_type r) {
          endpoints = std::move(r);
          done(e);
        });
  });
  if (ec) return fail(dialStage, ec);
  ec = im->await([&](auto done) {
    im->lowest().async_connect(
        endpoints, [done](boost::system::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return fail(dialStage, ec);
  {
    boost::system::error_code ignored;
    im->lowest().socket().set_option(tcp::no_delay(true), ignored);
  }

  const bool defaultPort = u.Port == (u.TLS ? "443" : "80");
  const std::string bracketed = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  const std::string authority = bracketed + ":" + u.Port;

  if (!proxy.Host.empty()) {
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.Authorization.empty())
      req.set(http::field::proxy_authorization, proxy.Authorization);
    ec = im->await([&](auto done) {
      http::async_write(im->lowest(), req,
                        [done](boost::system::error_code e, std::size_t) { done(e); });
    });
    if (ec) return fail("proxy CONNECT", ec);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::flat_buffer buf;
    ec = im->await([&](auto done) {
      http::async_read_header(im->lowest(), buf, parser,
                              [done](boost::system::error_code e, std::size_t) { done(e); });
    });
    if (ec) return fail("proxy CONNECT", ec);
    if (parser.get().result_int() != 200) {
      reg.Release();
      return {nullptr, Error(fmt::format("proxy CONNECT: {}", parser.get().result_int()))};
    }
  }

  if (u.TLS) {
    boost::system::error_code aerr;
    asio::ip::make_address(u.Host, aerr);
    if (aerr && !SSL_set_tlsext_host_name(im->tls->next_layer().native_handle(), u.Host.c_str())) {
      reg.Release();
      return {nullptr, Error("tls: SNI non impostabile")};
    }
    im->tls->next_layer().set_verify_callback(ssl::host_name_verification(u.Host));
    ec = im->await([&](auto done) {
      im->tls->next_layer().async_handshake(ssl::stream_base::client,
                                            [done](boost::system::error_code e) { done(e); });
    });
    if (ec) return fail("tls", ec);
  }

  const std::string hostHeader = defaultPort ? bracketed : authority;
  im->idleTimeout = settings.IdleTimeout;
  auto decorate = [headers = settings.Headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  };
  // Signalling messages are small: a peer cannot make the host buffer more than this.
  if (im->plain) {
    im->plain->set_option(websocket::stream_base::decorator(decorate));
    im->plain->read_message_max(protocol::kMaxSignalMessageBytes);
  } else {
    im->tls->set_option(websocket::stream_base::decorator(decorate));
    im->tls->read_message_max(protocol::kMaxSignalMessageBytes);
  }
  websocket::response_type response;
  const std::string& target = u.Target;  // a named variable: lambdas cannot capture bindings
  ec = im->await([&](auto done) {
    auto cb = [done](boost::system::error_code e) { done(e); };
    if (im->plain) {
      im->plain->async_handshake(response, hostHeader, target, cb);
    } else {
      im->tls->async_handshake(response, hostHeader, target, cb);
    }
  });
  if (ec == websocket::error::upgrade_declined) {
    // What the service said, so that a refusal (a code bound to another host, a name it does
    // not answer to) can be told from a network fault.
    reg.Release();
    return {nullptr, Error(fmt::format("websocket handshake: rifiutato dal server ({} {}){}",
                                       response.result_int(), std::string(response.reason()),
                                       declineText(response.body())))};
  }
  if (ec) return fail("websocket handshake", ec);

  // Registered: no more time limit; the cancellation hook stays with the caller from here.
  std::promise<void> disarmed;
  auto d = disarmed.get_future();
  asio::post(im->ioc, [&] {
    im->deadline.cancel();
    disarmed.set_value();
  });
  d.get();
  reg.Release();
  if (ctx->Done()) return {nullptr, ctx->Err()};
  if (settings.IdleTimeout > Clock::duration::zero()) {
    asio::post(im->ioc, [im] { im->startLiveness(); });
  }
  return {std::shared_ptr<SignalConn>(new SignalConn(std::move(impl))), Error()};
}

Error SignalConn::Read(std::string& out) {
  Impl* im = impl_.get();
  auto ec = im->await([im](auto done) {
    auto cb = [im, done](boost::system::error_code e, std::size_t) {
      if (!e) im->lastHeard = Clock::now();
      done(e);
    };
    if (im->plain) {
      im->plain->async_read(im->readBuf, cb);
    } else {
      im->tls->async_read(im->readBuf, cb);
    }
  });
  if (ec) {
    std::promise<bool> silent;
    auto f = silent.get_future();
    asio::post(im->ioc, [&] { silent.set_value(im->silent); });
    if (f.get()) {
      return Error(fmt::format("nessuna risposta dal signaling per {} s (ping senza pong)",
                               std::chrono::ceil<std::chrono::seconds>(im->idleTimeout).count()));
    }
    return Error(fmt::format("read: {}", ec.message()));
  }
  out = beast::buffers_to_string(im->readBuf.data());
  im->readBuf.consume(im->readBuf.size());
  if (im->readBuf.capacity() > 64 * 1024) im->readBuf.shrink_to_fit();
  return Error();
}

Error SignalConn::WriteText(const std::string& text) {
  Impl* im = impl_.get();
  auto ec = im->await([im, &text](auto done) {
    auto cb = [done](boost::system::error_code e, std::size_t) { done(e); };
    if (im->plain) {
      im->plain->text(true);
      im->plain->async_write(asio::buffer(text), cb);
    } else {
      im->tls->text(true);
      im->tls->async_write(asio::buffer(text), cb);
    }
  });
  if (ec) return Error(fmt::format("write: {}", ec.message()));
  return Error();
}

}  // namespace tessaran::webrtcagent
