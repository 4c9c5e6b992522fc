// Private to the signaling module: the relay's rooms and clients, and the request handler that
// the HTTP server calls.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol.h"
#include "signaling.h"

namespace tessaran::signaling {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using EmptyResponse = http::response<http::empty_body>;
using Response = std::variant<StringResponse, FileResponse, EmptyResponse>;

class LocalServer;
struct room;

// Open connections by remote address. A ConnSlot is one connection's place: taken when the
// connection is accepted, handed from the HTTP session to the WebSocket client that takes the
// stream over, and given back when the last of them lets go.
struct ConnCounter {
  std::mutex mu;
  std::map<boost::asio::ip::address, std::size_t> perAddress;
  std::size_t total = 0;
};
struct ConnSlot {
  ConnSlot(std::shared_ptr<ConnCounter> counter, boost::asio::ip::address addr, bool counted);
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  const std::shared_ptr<ConnCounter> counter;
  const boost::asio::ip::address addr;
  const bool counted;  // false for a connection exempt from the bounds (loopback)
};

// At most one log line per interval for refusals of one kind, so that a flood of bad requests
// cannot flood the log; the next line tells how many went unlogged.
class LogThrottle {
 public:
  void Print(std::string line);

 private:
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::size_t skipped = 0;
};

// One accepted WebSocket connection. Its socket's executor is a strand: every operation on the
// connection, and the queue of messages waiting to be written, live on it, so that one message
// is written at a time, whole, in the order in which it was sent.
struct wsClient : std::enable_shared_from_this<wsClient> {
  wsClient(beast::tcp_stream&& stream, std::string role, std::shared_ptr<room> rm,
           std::shared_ptr<LocalServer> srv, std::shared_ptr<ConnSlot> slot, bool trusted);

  websocket::stream<beast::tcp_stream> conn;
  const std::string role;
  const std::shared_ptr<room> rm;
  const std::shared_ptr<LocalServer> srv;
  const std::shared_ptr<ConnSlot> slot;  // its place among the open connections; its address
  // A host that presented the server's host key: it may take the slot from anyone.
  const bool trusted;

  // Queues one message (the JSON object and a line feed) for writing; never blocks.
  void sendJSON(const protocol::SignalMessage& msg);
  void sendText(std::string text);
  // Closes the network connection at once, without a closing handshake.
  void closeAsync();

  // Strand only.
  void accept(Request req);
  void readNext();
  void onRead(beast::error_code ec);
  void leave();
  void enqueue(std::shared_ptr<const std::string> text);
  void writeNext();
  void closeNow();
  void armIdle();
  // Whether this client, a host, may take the slot from current (the room lock held).
  bool mayReplaceHost(const wsClient& current) const;

  beast::flat_buffer buf;
  boost::asio::steady_timer idleTimer;
  std::chrono::steady_clock::time_point lastMessage{};
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t pendingBytes = 0;
  bool writing = false;
  bool closed = false;
};

struct room {
  std::mutex mu;  // guards host and viewer
  std::shared_ptr<wsClient> host;
  std::shared_ptr<wsClient> viewer;
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  LocalServer(std::string webDir, std::string hostCode, bool pinRequired, std::string encoder,
              int width, int height, int fps, Limits limits, std::string hostKey);

  // A place for a new connection from addr; null when the bounds on connections are reached
  // (the connection is then closed unanswered).
  std::shared_ptr<ConnSlot> admitConnection(const boost::asio::ip::address& addr);

  // Every request first: a Host header that names another machine (a page of another site
  // whose name was pointed at this address) is refused with 403.
  std::optional<Response> refuseForeignHost(const Request& req);

  // A plain HTTP request (everything but an accepted WebSocket upgrade).
  Response handleHTTP(const Request& req);

  // "/ws": either an answer that refuses the request, or the stream is taken over by a new
  // client (with the connection's slot) and no answer is returned.
  std::optional<Response> handleWS(beast::tcp_stream& stream, Request& req,
                                   std::shared_ptr<ConnSlot>& slot);

  // Room of a normalised code; null when the room table is full of rooms in use.
  std::shared_ptr<room> getRoom(const std::string& code);

  // Empties every room slot (the server's threads are stopping).
  void dropClients();

  const Limits limits;
  LogThrottle refusedConnections, refusedHosts, refusedJoins, refusedHostSlot, idleClosed;

 private:
  // Takes one join of a code without a host from addr's allowance. False when the allowance is
  // used up: then every join from addr is refused, so that a refusal tells nothing about the
  // code.
  bool allowJoin(const boost::asio::ip::address& addr, bool costs);
  bool exempt(const boost::asio::ip::address& addr) const;
  bool isOwnName(std::string_view name);

  struct joinBucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mu;  // guards rooms and joins
  std::map<std::string, std::shared_ptr<room>> rooms;
  std::map<boost::asio::ip::address, joinBucket> joins;
  const std::shared_ptr<ConnCounter> conns = std::make_shared<ConnCounter>();
  const std::string hostKey;
  std::once_flag namesOnce;
  std::vector<std::string> ownNames;  // set once, under namesOnce
  std::string webDir;
  std::string hostCode;
  bool pinRequired;
  std::string encoder;
  int width;
  int height;
  int fps;
};

// Static files --------------------------------------------------------------------------------

struct StaticTarget {
  unsigned Status = 200;  // 200: serve File; 301: redirect to Location
  std::string File;       // canonical path of the file to send
  std::string Location;
};

// Maps a request target onto the web directory. Refuses (400) "..", NUL, backslashes, colons
// and encoded slashes; answers 404 for anything missing or lying outside the directory once
// symbolic links are followed, for names that begin with a dot, and for a directory without
// index.html (directories are never listed).
StaticTarget ResolveStatic(const std::string& webDir, std::string_view target);
std::string ContentTypeFor(std::string_view path);

// The value of key in the target's query string, '+' read as a space and %XX decoded: the first
// pair with that key whose escapes are valid (others are skipped); empty when there is none.
std::string QueryValue(std::string_view target, std::string_view key);

}  // namespace tessaran::signaling
