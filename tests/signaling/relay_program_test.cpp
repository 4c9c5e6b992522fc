// The tessaran-relay program as an operator runs it: no display, TLS with a certificate for a
// DNS name (made here with a test CA), the viewer's page, health, and a host and a viewer paired
// over wss. The clients map the name to 127.0.0.1 themselves and check the certificate as a
// browser would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "protocol.h"
#include "test_files.h"
#include "test_time.h"
#include "ws_test_client.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

constexpr char kName[] = "relay.test";

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

using testfiles::ReadFile;

// A TLS connection to the relay that checks its certificate for kName against the test CA.
class TLSClient {
 public:
  explicit TLSClient(const fs::path& ca) {
    ctx_.load_verify_file(ca.string());
    ctx_.set_verify_mode(ssl::verify_peer);
  }
  // false when the connection or the certificate check failed.
  bool Open(std::uint16_t port, const std::string& name = kName) {
    stream_.emplace(ioc_, ctx_);
    stream_->set_verify_callback(ssl::host_name_verification(name));
    SSL_set_tlsext_host_name(stream_->native_handle(), name.c_str());
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) stream_->handshake(ssl::stream_base::client, ec);
    return !ec;
  }
  http::response<http::string_body> Get(std::uint16_t port, const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, std::string(kName) + ":" + std::to_string(port));
    http::write(*stream_, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(*stream_, buf, res);
    return res;
  }

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
};

class WSSClient {
 public:
  explicit WSSClient(const fs::path& ca) {
    ctx_.load_verify_file(ca.string());
    ctx_.set_verify_mode(ssl::verify_peer);
  }
  bool Connect(std::uint16_t port, const std::string& target,
               const std::map<std::string, std::string>& headers = {}) {
    auto& tls = ws_.next_layer();
    tls.set_verify_callback(ssl::host_name_verification(kName));
    SSL_set_tlsext_host_name(tls.native_handle(), kName);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         ec);
    if (!ec) tls.handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
      // As a browser on the relay's page sends it.
      req.set(http::field::origin, std::string("https://") + kName);
    }));
    ws_.handshake(std::string(kName), target, ec);
    return !ec;
  }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string Read() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    beast::get_lowest_layer(ws_).expires_after(testtime::Scaled(std::chrono::seconds(20)));
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    if (!result || *result) return "";
    return beast::buffers_to_string(buf.data());
  }

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_{ioc_, ctx_};
};

class RelayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaran-relay-program-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>viewer</title>";
    // A test CA and a certificate for the relay's DNS name, signed by it.
    const std::string d = dir_.string();
    ASSERT_EQ(run("cd " + d +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout ca.key -out ca.pem -days 2 -subj /CN=Tessaran-Test-CA 2>/dev/null"
                  " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout relay.key -out relay.csr -subj /CN=" +
                  kName + " 2>/dev/null && printf 'subjectAltName=DNS:" + kName +
                  "\\n' > san.ext && openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key "
                  "-CAcreateserial -out relay.pem -days 2 -extfile san.ext 2>/dev/null"),
              0);
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  // Starts the program with no DISPLAY; the port it listens on is read from its log.
  void startRelay() {
    const fs::path log = dir_ / "relay.log";
    fs::remove(log);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      const std::string web = (dir_ / "web").string(), cert = (dir_ / "relay.pem").string(),
                        key = (dir_ / "relay.key").string(), logf = log.string(),
                        state = (dir_ / "state").string();
      ::execl(TESSARAN_RELAY_PROGRAM, "tessaran-relay", "-listen", "127.0.0.1:0", "-tls-cert",
              cert.c_str(), "-tls-key", key.c_str(), "-public-name", kName, "-web-dir", web.c_str(),
              "-log-file", logf.c_str(), "-state-dir", state.c_str(), "-turn-url",
              "turn:relay.test:3478", "-turn-secret", "do-not-log-me", nullptr);
      ::_exit(127);
    }
    const std::regex listening("porta ([0-9]+)");
    ASSERT_TRUE(testtime::WaitUntil(
        [&] {
          std::smatch m;
          const std::string text = ReadFile(log);
          if (!std::regex_search(text, m, listening)) return false;
          port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
          return true;
        },
        std::chrono::seconds(10)));
  }
  // SIGTERM; the exit status, or -1 when it did not end in time.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = testtime::WaitUntil(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(RelayProgram, ServesAndPairsOverTLSWithoutADisplay) {
  startRelay();
  const fs::path ca = dir_ / "ca.pem";
  {
    TLSClient page(ca);
    ASSERT_TRUE(page.Open(port_));
    auto res = page.Get(port_, "/");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_THAT(res.body(), HasSubstr("<title>viewer</title>"));
    EXPECT_EQ(page.Get(port_, "/healthz").result_int(), 200);
  }
  // The certificate is checked for real: another name does not pass.
  TLSClient wrongName(ca);
  EXPECT_FALSE(wrongName.Open(port_, "other.test"));

  WSSClient host(ca), viewer(ca);
  ASSERT_TRUE(host.Connect(port_, "/ws?code=123456789&role=host",
                           {{std::string(protocol::kHostKeyHeader), "k"}}));
  EXPECT_THAT(host.Read(), HasSubstr("\"type\":\"ice_servers\""));
  ASSERT_TRUE(viewer.Connect(port_, "/ws?code=123-456-789&role=viewer"));
  EXPECT_THAT(viewer.Read(), HasSubstr("\"type\":\"ice_servers\""));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");
  viewer.Send(R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"offer\",\"sdp\":\"v=0\"}\n");
  host.Send(R"({"type":"answer","sdp":"a"})");
  EXPECT_EQ(viewer.Read(), "{\"type\":\"answer\",\"sdp\":\"a\"}\n");

  EXPECT_EQ(stop(), 0);
  const std::string log = ReadFile(dir_ / "relay.log");
  EXPECT_THAT(log, HasSubstr("[relay] Arrestato"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("do-not-log-me")));
}

}  // namespace
}  // namespace tessaran
