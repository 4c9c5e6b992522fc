// Private to the signaling module: the relay's rooms and clients, and the request handler that
// the HTTP server calls.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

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

// One accepted WebSocket connection. Its socket's executor is a strand: every operation on the
// connection, and the queue of messages waiting to be written, live on it, so that one message
// is written at a time, whole, in the order in which it was sent.
struct wsClient : std::enable_shared_from_this<wsClient> {
  wsClient(beast::tcp_stream&& stream, std::string role, std::shared_ptr<room> rm,
           std::shared_ptr<LocalServer> srv);

  websocket::stream<beast::tcp_stream> conn;
  const std::string role;
  const std::shared_ptr<room> rm;
  const std::shared_ptr<LocalServer> srv;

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

  beast::flat_buffer buf;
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
              int width, int height, int fps, Limits limits);

  // A plain HTTP request (everything but an accepted WebSocket upgrade).
  Response handleHTTP(const Request& req);

  // "/ws": either an answer that refuses the request, or the stream is taken over by a new
  // client and no answer is returned.
  std::optional<Response> handleWS(beast::tcp_stream& stream, Request& req);

  // Room of a normalised code; null when the room table is full of rooms in use.
  std::shared_ptr<room> getRoom(const std::string& code);

  // Empties every room slot (the server's threads are stopping).
  void dropClients();

  const Limits limits;

 private:
  std::mutex mu;  // guards rooms
  std::map<std::string, std::shared_ptr<room>> rooms;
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
  unsigned Status = 200;  // 200: serve File or a listing of Dir; 301: redirect to Location
  std::string File;       // canonical path of the file to send
  std::string Dir;        // canonical path of a directory to list
  std::string Location;
};

// Maps a request target onto the web directory. Refuses (400) "..", NUL, backslashes, colons
// and encoded slashes; answers 404 for anything missing or lying outside the directory once
// symbolic links are followed.
StaticTarget ResolveStatic(const std::string& webDir, std::string_view target);
std::string ContentTypeFor(std::string_view path);
std::string DirectoryListing(const std::string& dir);
std::string HTMLEscape(std::string_view s);

// Query string value as Go's url.Values.Get reads it: first occurrence, '+' and %XX decoded.
std::string QueryValue(std::string_view target, std::string_view key);

}  // namespace tessaran::signaling
