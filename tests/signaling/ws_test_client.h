// A real WebSocket and HTTP client for tests against the local server, with time limits on
// every read so that a missing message fails the test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "test_time.h"

namespace tessaran::wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One request on a fresh connection; the target is sent exactly as given.
// from: the loopback address the connection comes from (127.0.0.1, 127.0.0.2, ...), so that a
// test can play several machines.
inline void ConnectFrom(tcp::socket& s, const std::string& from, std::uint16_t port,
                        beast::error_code& ec) {
  s.open(tcp::v4(), ec);
  if (ec) return;
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) return;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
}

inline http::response<http::string_body> HTTPRequest(
    std::uint16_t port, http::verb method, const std::string& target,
    const std::map<std::string, std::string>& headers = {}, const std::string& from = "127.0.0.1") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code cec;
  ConnectFrom(stream.socket(), from, port, cec);
  if (cec) throw beast::system_error(cec);
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buf, parser);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return parser.release();
}

// The status of an opening handshake sent as a plain request (to see the refusals' answers).
inline http::response<http::string_body> UpgradeRequest(
    std::uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {},
    const std::string& from = "127.0.0.1") {
  headers.emplace("Connection", "Upgrade");
  headers.emplace("Upgrade", "websocket");
  headers.emplace("Sec-WebSocket-Version", "13");
  headers.emplace("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return HTTPRequest(port, http::verb::get, target, headers, from);
}

class WSTestClient {
 public:
  // Opens "/ws?..." (target given whole); false when the server refused, with its answer kept.
  bool Connect(std::uint16_t port, const std::string& target,
               const std::map<std::string, std::string>& headers = {},
               const std::string& from = "127.0.0.1") {
    beast::error_code ec;
    ConnectFrom(beast::get_lowest_layer(ws_).socket(), from, port, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(64 << 20);
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }

  void Send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
  }

  // The next message, or nullopt when none came within the time limit or the connection ended.
  std::optional<std::string> Read(
      std::chrono::milliseconds limit = testtime::Scaled(std::chrono::seconds(20))) {
    beast::flat_buffer buf;
    const auto outcome = readBefore(std::chrono::steady_clock::now() + limit, buf);
    if (!outcome || *outcome) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  // True when the server ends the connection within the limit (no message in between).
  bool ClosedByServer(
      std::chrono::milliseconds limit = testtime::Scaled(std::chrono::seconds(20))) {
    beast::flat_buffer buf;
    const auto outcome = readBefore(std::chrono::steady_clock::now() + limit, buf);
    return outcome && *outcome;
  }

  // True when the server ends the connection within the limit; messages before the end are
  // skipped.
  bool EndedByServer(std::chrono::milliseconds limit = testtime::Scaled(std::chrono::seconds(20))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      beast::flat_buffer buf;
      const auto outcome = readBefore(deadline, buf);
      if (!outcome) return false;
      if (*outcome) return true;
    }
  }

  // Drops the connection without a closing handshake.
  void Abort() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // One message read into buf, waiting until the deadline; reading also answers the server's
  // pings. The read's outcome (an error when the connection ended), or nullopt when the deadline
  // passed first: the connection is then dropped, since a read cannot be abandoned half-way, and
  // the dropped read is run to its end before returning so that its handler outlives nothing.
  std::optional<beast::error_code> readBefore(std::chrono::steady_clock::time_point deadline,
                                              beast::flat_buffer& buf) {
    std::optional<beast::error_code> result;
    ws_.async_read(buf, [&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_until(deadline);
    if (result) return result;
    Abort();
    ioc_.restart();
    ioc_.run();
    return std::nullopt;
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  websocket::response_type response_;
};

}  // namespace tessaran::wstest
