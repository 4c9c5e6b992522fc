// A signalling service played by the test on loopback: it accepts the agent's connections and
// reads and writes messages for it, each step within a limit (scaled for slow machines).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core.h"
#include "protocol.h"
#include "test_time.h"
#include "ws_test_client.h"

namespace tessaran::webrtcagent {

namespace scripted {
namespace protocol = tessaran::protocol;
namespace asio = wstest::asio;
namespace beast = wstest::beast;
namespace websocket = wstest::websocket;
namespace http = wstest::http;
using tcp = wstest::tcp;
using namespace std::chrono_literals;

class ScriptedService {
 public:
  ScriptedService() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // The next WebSocket connection, or null within the limit; target receives the request line.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> Accept(std::string* target,
                                                               Clock::duration limit = 20s,
                                                               std::string* hostKey = nullptr) {
    std::optional<beast::error_code> done;
    tcp::socket sock(ioc_);
    acceptor_.async_accept(sock, [&](beast::error_code ec) { done = ec; });
    if (!run(done, limit) || *done) return nullptr;
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock));
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    done.reset();
    http::async_read(ws->next_layer(), buf, req,
                     [&](beast::error_code ec, std::size_t) { done = ec; });
    if (!run(done, limit) || *done) return nullptr;
    if (target) *target = std::string(req.target());
    if (hostKey) *hostKey = std::string(req[std::string(protocol::kHostKeyHeader)]);
    done.reset();
    ws->async_accept(req, [&](beast::error_code ec) { done = ec; });
    if (!run(done, limit) || *done) return nullptr;
    return ws;
  }

  // The next connection once its upgrade request has arrived, never answered: the agent is
  // then inside its handshake. Null when no request came within the limit.
  std::unique_ptr<tcp::socket> AcceptWithoutAnswer(Clock::duration limit = 20s) {
    std::optional<beast::error_code> done;
    auto sock = std::make_unique<tcp::socket>(ioc_);
    acceptor_.async_accept(*sock, [&](beast::error_code ec) { done = ec; });
    if (!run(done, limit) || *done) return nullptr;
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    done.reset();
    http::async_read(*sock, buf, req, [&](beast::error_code ec, std::size_t) { done = ec; });
    if (!run(done, limit) || *done) return nullptr;
    return sock;
  }

  std::optional<std::string> Read(websocket::stream<beast::tcp_stream>& ws,
                                  Clock::duration limit = 20s) {
    std::optional<beast::error_code> done;
    beast::flat_buffer buf;
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) { done = ec; });
    if (!run(done, limit)) {
      beast::get_lowest_layer(ws).close();
      run(done, 5s);
      return std::nullopt;
    }
    if (*done) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  // Serves the connection for a while with a read pending, as a live peer does (control frames
  // such as pings are answered); false when the read ended (a message or the end).
  bool KeepReading(websocket::stream<beast::tcp_stream>& ws, Clock::duration d) {
    auto done = std::make_shared<std::optional<beast::error_code>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    ws.async_read(*buf, [done, buf](beast::error_code ec, std::size_t) { *done = ec; });
    const auto deadline = Clock::now() + d;
    ioc_.restart();
    while (!*done && Clock::now() < deadline) ioc_.run_one_for(std::chrono::milliseconds(20));
    return !*done;
  }

  void Send(websocket::stream<beast::tcp_stream>& ws, const std::string& text) {
    std::optional<beast::error_code> done;
    ws.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) { done = ec; });
    run(done, 5s);
  }

 private:
  bool run(std::optional<beast::error_code>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + testtime::Scaled(limit);
    ioc_.restart();
    while (!done && Clock::now() < deadline) ioc_.run_one_for(std::chrono::milliseconds(20));
    return done.has_value();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
};

}  // namespace scripted
using scripted::ScriptedService;

}  // namespace tessaran::webrtcagent
