// Private to the signaling module: the server's bounds, the checks of a request, and the request
// handler that the HTTP server calls.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "code_bindings.h"
#include "protocol.h"
#include "room_store.h"
#include "signaling.h"

namespace tessaran::signaling {

namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using EmptyResponse = http::response<http::empty_body>;
using Response = std::variant<StringResponse, FileResponse, EmptyResponse>;

// Open connections, per address key (an IPv4 address, an IPv6 /64). A ConnSlot is one
// connection's place: taken when the connection is accepted, handed from the HTTP session to the
// WebSocket client that takes the stream over, and given back when the last of them lets go.
struct ConnCounter {
  std::mutex mu;
  std::map<boost::asio::ip::address, std::size_t> perAddress;
  std::size_t total = 0;     // connections of other machines
  std::size_t loopback = 0;  // loopback connections under their own cap
};
struct ConnSlot {
  enum class Kind { Counted, Loopback, Proxy };
  ConnSlot(std::shared_ptr<ConnCounter> counter, boost::asio::ip::address addr,
           boost::asio::ip::address key, Kind kind);
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  const std::shared_ptr<ConnCounter> counter;
  const boost::asio::ip::address addr;  // the peer's address
  const boost::asio::ip::address key;   // what it is counted under
  const Kind kind;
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

// Why a request or a client was turned away, as counted in "/metrics".
enum class Refusal {
  Connections,
  HostHeader,
  BadRequest,
  Origin,
  JoinRate,
  HostSlot,
  CodeBound,
  Rooms,
  Idle,
  SlowReader,
  Count_
};

// A plain-text answer (or another type named by contentType) that keeps the connection as the
// request asked.
StringResponse TextResponse(const Request& req, http::status status, std::string body,
                            std::string_view contentType = "text/plain; charset=utf-8");

// An IPv4 address as such, also when mapped into IPv6.
boost::asio::ip::address PlainAddress(const boost::asio::ip::address& a);

// A WebSocket request that passed every check: who joins which room.
struct Admission {
  std::string code;
  std::string role;
  bool owner = false;             // a host that proved the code is its own
  boost::asio::ip::address addr;  // the client's address (forwarded by a trusted proxy)
};

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  LocalServer(std::string webDir, std::string hostCode, bool pinRequired, std::string encoder,
              int width, int height, int fps, Limits limits, std::string hostKey,
              std::optional<RelaySettings> relay, std::unique_ptr<RoomStore> store = nullptr);

  // Reads the code bindings of a relay.
  Error Load();

  // A place for a new connection from addr; null when the bounds on connections are reached
  // (the connection is then closed unanswered).
  std::shared_ptr<ConnSlot> admitConnection(const boost::asio::ip::address& addr);
  // Many connections are open: requests must come quickly.
  bool nearConnectionCap();

  // Every request first: a Host header that names another machine (a page of another site
  // whose name was pointed at this address) is refused with 403.
  std::optional<Response> refuseForeignHost(const Request& req);

  // A plain HTTP request (everything but an accepted WebSocket upgrade).
  Response handleHTTP(const Request& req);

  // "/ws": either an answer that refuses the request, or who may join (the caller then hands
  // the stream to a new WebSocket client).
  std::variant<Response, Admission> admitWS(const Request& req, const ConnSlot& slot);

  // The "ice_servers" message for a client of code; empty without TURN.
  std::string iceServersFor(const std::string& code);

  void count(Refusal r);

  // Empties every room (the server's threads are stopping).
  void dropClients();

  const Limits limits;
  const std::unique_ptr<RoomStore> store;
  LogThrottle refusedConnections, refusedHosts, refusedJoins, refusedHostSlot, idleClosed;

 private:
  // Takes one join from addr's allowances (hostPresent: the code has a host). False when an
  // allowance is used up.
  bool allowJoin(const boost::asio::ip::address& addr, bool hostPresent);
  bool exempt(const boost::asio::ip::address& addr) const;
  bool isProxy(const boost::asio::ip::address& addr) const;
  bool isOwnName(std::string_view name);
  boost::asio::ip::address clientAddress(const Request& req, const boost::asio::ip::address& peer);
  std::string metricsText();

  struct joinBucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  struct allowance {
    joinBucket empty, busy;
  };

  std::mutex mu;  // guards joins
  std::map<boost::asio::ip::address, allowance> joins;
  const std::shared_ptr<ConnCounter> conns = std::make_shared<ConnCounter>();
  const std::string hostKey;
  const std::optional<RelaySettings> relay;
  std::vector<boost::asio::ip::address> proxies;
  std::unique_ptr<CodeBindings> bindings;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::Count_)> refusals{};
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
