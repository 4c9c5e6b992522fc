// The TLS tunnel to a turns: server, against a TLS echo server on loopback whose certificate, for
// "localhost", comes from a CA of the test's own.
#include "turn_tls_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "test_pki.h"
#include "test_time.h"

namespace tessaran::webrtcagent {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using testpki::TestPKI;

// Echoes whatever each client sends over TLS; counts the bytes it received in the clear.
class EchoServer {
 public:
  explicit EchoServer(const TestPKI& pki) {
    tls_.use_certificate_chain_file(pki.file("srv.pem"));
    tls_.use_private_key_file(pki.file("srv.key"), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  int Received() const { return received_; }

 private:
  using Stream = ssl::stream<tcp::socket>;
  struct Buffer {
    std::array<char, 4096> data;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto stream = std::make_shared<Stream>(std::move(s), tls_);
      stream->async_handshake(ssl::stream_base::server,
                              [this, stream](boost::system::error_code e) {
                                if (!e) echo(stream, std::make_shared<Buffer>());
                              });
      accept();
    });
  }
  void echo(std::shared_ptr<Stream> s, std::shared_ptr<Buffer> b) {
    s->async_read_some(asio::buffer(b->data),
                       [this, s, b](boost::system::error_code ec, std::size_t n) {
                         if (ec) return;
                         received_ += static_cast<int>(n);
                         asio::async_write(*s, asio::buffer(b->data.data(), n),
                                           [this, s, b](boost::system::error_code e, std::size_t) {
                                             if (!e) echo(s, b);
                                           });
                       });
  }

  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// What the ICE agent does: connects to the tunnel's local port, writes, and reads what comes
// back until the tunnel closes or want bytes arrived.
std::string Exchange(std::uint16_t port, const std::string& out, std::size_t want) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(out));
  std::string got;
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  while (got.size() < want) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf.data(), n);
  }
  return got;
}

TEST(TurnTlsTunnel, CarriesBytesOnlyToAVerifiedServer) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  EchoServer server(pki);
  // What stands for the agent's first TURN message, which carries the user name.
  const std::string hello = "allocate user=1700000000:123456789";
  struct Case {
    const char* name;
    std::string host;
    std::string caFile;
    bool passes;
    const char* reason;  // in the log line when refused
  } cases[] = {
      {"trusted, right name", "localhost", pki.file("ca.pem"), true, ""},
      {"authority not trusted", "localhost", "", false, "unable to get local issuer certificate"},
      {"not the certificate's name", "127.0.0.1", pki.file("ca.pem"), false, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::LogCapture logs;
    const int before = server.Received();
    auto [tunnel, err] = TurnTlsTunnel::Open({c.host, server.Port(), c.caFile});
    ASSERT_FALSE(err) << err.Text();
    // Both ways, more than one buffer's worth, and a second connection beside the first.
    const std::string big(100 * 1024, 'x');
    EXPECT_EQ(Exchange(tunnel->LocalPort(), hello, hello.size()), c.passes ? hello : "");
    EXPECT_EQ(Exchange(tunnel->LocalPort(), big, big.size()).size(), c.passes ? big.size() : 0);
    if (c.passes) {
      EXPECT_EQ(logs.Count("Server TURN su TLS"), 0) << logs.All();
      continue;
    }
    // Refused: nothing reached the server, and one line says which server and why.
    EXPECT_EQ(server.Received(), before);
    const std::string line = "[webrtc] Server TURN su TLS " + c.host + ":" + server.Port() +
                             " rifiutato: certificato non valido (";
    EXPECT_TRUE(logs.WaitFor(line));
    EXPECT_EQ(logs.Count(line), 1) << logs.All();
    EXPECT_THAT(logs.All(), HasSubstr(c.reason));
    EXPECT_THAT(logs.All(), Not(HasSubstr("1700000000")));
  }
}

TEST(TurnTlsTunnel, ServerThatDoesNotAnswerAndBadCAFile) {
  logtest::LogCapture logs;
  // A port nobody listens on: the agent's connection is closed, and that is said once.
  asio::io_context ioc;
  tcp::acceptor closed(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(closed.local_endpoint().port());
  closed.close();
  auto [tunnel, err] = TurnTlsTunnel::Open({"127.0.0.1", port, ""});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Exchange(tunnel->LocalPort(), "x", 1), "");
  EXPECT_EQ(Exchange(tunnel->LocalPort(), "x", 1), "");
  EXPECT_EQ(logs.Count("[webrtc] Server TURN su TLS 127.0.0.1:" + port + " non raggiungibile"), 1)
      << logs.All();

  auto [none, caErr] = TurnTlsTunnel::Open({"localhost", "443", "/nonexistent/ca.pem"});
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(caErr.Text(), HasSubstr("certificati CA"));
}

}  // namespace
}  // namespace tessaran::webrtcagent
