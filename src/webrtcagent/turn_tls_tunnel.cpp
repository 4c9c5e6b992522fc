#include "turn_tls_tunnel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "trust_store.h"

namespace tessaran::webrtcagent {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The ICE agent opens one connection per TURN server and component; a few more are room for
// a retry while an old one closes.
constexpr std::size_t kMaxLinks = 8;
// From the agent's connection to a verified TLS session with the server.
constexpr auto kSetUpLimit = std::chrono::seconds(10);
// One read in flight each way, into a buffer of this size: what the agent or the server sends
// faster than the other side takes waits in the kernel, not here.
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

struct TurnTlsTunnel::Impl {
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  tcp::acceptor acceptor{ioc};
  std::string host, port;
  bool hostIsIP = false;
  std::string shown;  // host:port, for the log
  std::uint16_t localPort = 0;
  // Said once each for the life of the tunnel (one session).
  bool toldRefused = false, toldUnreachable = false;

  struct Link;
  std::set<std::shared_ptr<Link>> links;  // io thread only
  std::thread thread;

  void acceptNext();
  void refused(const std::string& why);
  void unreachable(const std::string& why);
};

struct TurnTlsTunnel::Impl::Link : std::enable_shared_from_this<Link> {
  Impl& owner;
  tcp::socket local;
  ssl::stream<tcp::socket> remote;
  tcp::resolver resolver;
  asio::steady_timer setUp;
  std::array<char, kChunk> up{}, down{};
  bool closed = false;

  Link(Impl& o, tcp::socket s)
      : owner(o), local(std::move(s)), remote(o.ioc, o.tls), resolver(o.ioc), setUp(o.ioc) {}

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    setUp.cancel();
    resolver.cancel();
    local.close(ignored);
    remote.next_layer().close(ignored);
    owner.links.erase(shared_from_this());
  }

  void start() {
    auto self = shared_from_this();
    setUp.expires_after(kSetUpLimit);
    setUp.async_wait([self](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->owner.unreachable("tempo scaduto");
      self->close();
    });
    resolver.async_resolve(
        owner.host, owner.port,
        [self](boost::system::error_code ec, const tcp::resolver::results_type& found) {
          if (self->closed) return;
          if (ec) {
            self->owner.unreachable(ec.message());
            return self->close();
          }
          asio::async_connect(self->remote.next_layer(), found,
                              [self](boost::system::error_code e, const tcp::endpoint&) {
                                if (self->closed) return;
                                if (e) {
                                  self->owner.unreachable(e.message());
                                  return self->close();
                                }
                                self->handshake();
                              });
        });
  }

  void handshake() {
    boost::system::error_code ignored;
    remote.next_layer().set_option(tcp::no_delay(true), ignored);
    local.set_option(tcp::no_delay(true), ignored);
    SSL* s = remote.native_handle();
    // The name the certificate must carry, and the name the server picks its certificate by.
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = owner.hostIsIP
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, owner.host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_host(param, owner.host.c_str(), 0) == 1 &&
                                 SSL_set_tlsext_host_name(s, owner.host.c_str()) == 1;
    if (!named) {
      owner.refused("nome del server non utilizzabile per la verifica");
      return close();
    }
    auto self = shared_from_this();
    remote.async_handshake(ssl::stream_base::client, [self](boost::system::error_code ec) {
      if (self->closed) return;
      if (ec) {
        const long v = SSL_get_verify_result(self->remote.native_handle());
        if (v != X509_V_OK) {
          self->owner.refused(X509_verify_cert_error_string(v));
        } else {
          self->owner.unreachable("TLS: " + ec.message());
        }
        return self->close();
      }
      self->setUp.cancel();
      // Only now is anything the agent wrote read from its connection.
      self->pumpUp();
      self->pumpDown();
    });
  }

  void pumpUp() {
    auto self = shared_from_this();
    local.async_read_some(asio::buffer(up), [self](boost::system::error_code ec, std::size_t n) {
      if (self->closed) return;
      if (ec) return self->close();
      asio::async_write(self->remote, asio::buffer(self->up.data(), n),
                        [self](boost::system::error_code e, std::size_t) {
                          if (self->closed) return;
                          if (e) return self->close();
                          self->pumpUp();
                        });
    });
  }

  void pumpDown() {
    auto self = shared_from_this();
    remote.async_read_some(asio::buffer(down), [self](boost::system::error_code ec, std::size_t n) {
      if (self->closed) return;
      if (ec) return self->close();
      asio::async_write(self->local, asio::buffer(self->down.data(), n),
                        [self](boost::system::error_code e, std::size_t) {
                          if (self->closed) return;
                          if (e) return self->close();
                          self->pumpDown();
                        });
    });
  }
};

void TurnTlsTunnel::Impl::acceptNext() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (links.size() >= kMaxLinks) {
        boost::system::error_code ignored;
        s.close(ignored);
      } else {
        auto link = std::make_shared<Link>(*this, std::move(s));
        links.insert(link);
        link->start();
      }
    }
    acceptNext();
  });
}

void TurnTlsTunnel::Impl::refused(const std::string& why) {
  if (std::exchange(toldRefused, true)) return;
  log::Printf("[webrtc] Server TURN su TLS {} rifiutato: certificato non valido ({})", shown, why);
}

void TurnTlsTunnel::Impl::unreachable(const std::string& why) {
  if (std::exchange(toldUnreachable, true)) return;
  log::Printf("[webrtc] Server TURN su TLS {} non raggiungibile: {}", shown, why);
}

std::pair<std::unique_ptr<TurnTlsTunnel>, Error> TurnTlsTunnel::Open(const Target& target) {
  auto impl = std::make_unique<Impl>();
  impl->host = target.host;
  impl->port = target.port;
  impl->shown =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      target.port;
  boost::system::error_code ec;
  asio::ip::make_address(target.host, ec);
  impl->hostIsIP = !ec;

  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  addSystemTrustedRoots(impl->tls.native_handle());
  if (!target.caFile.empty()) {
    impl->tls.load_verify_file(target.caFile, ec);
    if (ec) return {nullptr, Error(fmt::format("certificati CA: {}", ec.message()))};
  }
  impl->tls.set_verify_mode(ssl::verify_peer);

  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, Error(fmt::format("ascolto su 127.0.0.1: {}", ec.message()))};
  impl->localPort = impl->acceptor.local_endpoint().port();
  impl->acceptNext();
  Impl* im = impl.get();
  impl->thread = std::thread([im] { im->ioc.run(); });
  return {std::unique_ptr<TurnTlsTunnel>(new TurnTlsTunnel(std::move(impl))), Error()};
}

TurnTlsTunnel::TurnTlsTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TurnTlsTunnel::~TurnTlsTunnel() {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im] {
    boost::system::error_code ignored;
    im->acceptor.close(ignored);
    // close() takes each link out of the set.
    while (!im->links.empty()) (*im->links.begin())->close();
  });
  // With the listener and every socket closed, the handlers left end at once and run() returns.
  im->thread.join();
}

std::uint16_t TurnTlsTunnel::LocalPort() const { return impl_->localPort; }

}  // namespace tessaran::webrtcagent
