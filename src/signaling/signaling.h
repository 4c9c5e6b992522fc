// The built-in LAN server: serves the web viewer's files, answers "/health" and "/api/info", and
// relays signalling messages between one host and one viewer per host code on "/ws".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core.h"

namespace tessaran::signaling {

// Bounds the server keeps on what clients may cost it. Connections from loopback (the host's
// own agent among them) have a larger cap of their own when ExemptLoopback is set.
struct Limits {
  std::size_t MaxMessageBytes = 256 << 10;  // one WebSocket message (SDPs included)
  std::size_t MaxRooms = 10000;             // empty rooms are forgotten to stay under it
  std::size_t MaxPendingBytes = 1 << 20;    // unsent messages queued for one slow client

  // Open connections (HTTP and WebSocket) from other machines, in all and per address (an IPv6
  // address counts as its /64, which one machine can fill with addresses at will). Once three
  // quarters of MaxConnections are taken, an address that holds BusyConnectionsPerAddress or
  // more gets no further one, so that a few addresses cannot take every place from new ones.
  std::size_t MaxConnections = 256;
  std::size_t MaxConnectionsPerAddress = 16;
  std::size_t BusyConnectionsPerAddress = 2;
  bool ExemptLoopback = true;
  std::size_t MaxLoopbackConnections = 1024;  // all loopback connections together

  // A WebSocket client must finish its handshake within HandshakeTimeout, answer the server's
  // WebSocket pings (a dead connection goes within PingTimeout) and send a message at least
  // every IdleTimeout (host and viewer send "ping" every 25 seconds).
  std::chrono::milliseconds HandshakeTimeout{10000};
  std::chrono::milliseconds PingTimeout{30000};
  std::chrono::milliseconds IdleTimeout{75000};

  // Joins of a code without a host, per address: a burst, then one per interval. Scanning the
  // code space for hosts at that pace takes centuries. When that allowance is used up, every
  // join from the address is refused, so that a refusal tells nothing about the code.
  int EmptyJoinBurst = 5;
  std::chrono::milliseconds EmptyJoinInterval{10000};
  // Joins of a code that has a host, per address: enough for a viewer's reconnects, too few to
  // disturb a host's session again and again.
  int HostJoinBurst = 10;
  std::chrono::milliseconds HostJoinInterval{6000};

  // Names the Host header may give besides IP literals, "localhost" and the machine's own
  // names (for a server reached through a name of its own). Lower case.
  std::vector<std::string> HostNames;
};

// TURN servers of coturn's shared-secret scheme, for which the relay mints credentials.
struct TurnSettings {
  std::vector<std::string> URLs;  // turn: and turns: URLs
  std::string Secret;
  std::chrono::seconds TTL{86400};  // how long minted credentials stay valid
};
// Whether url can be handed to clients as a TURN server; the error says why not.
Error CheckTurnURL(std::string_view url);
// The "ice_servers" message: the TURN URLs (and STUN on the same ports) with credentials
// minted for code, valid from unixNow for turn.TTL.
std::string IceServersMessage(const TurnSettings& turn, const std::string& code,
                              std::int64_t unixNow);

// What the standalone relay adds to the LAN server.
struct RelaySettings {
  // Reverse proxies whose X-Forwarded-For names the client (IP addresses).
  std::vector<std::string> TrustedProxies;
  TurnSettings Turn;  // no URLs: no "ice_servers" message
  // The file that keeps which host key owns which code; empty: kept in memory only.
  std::string BindingsFile;
  // NATS servers (nats://host:port) of the bus that rooms live on when this relay is one node
  // of several; empty: rooms live in this process.
  std::vector<std::string> Bus;
  // Copies of the shared state (code bindings, host presence) that the bus keeps.
  int BusReplicas = 1;
  // What this node may keep in all of what it sent other nodes and they have not acknowledged
  // yet (bytes); past it, the pairings that keep the most are ended.
  std::size_t BusMaxUnackedBytes = std::size_t{64} << 20;
};

class LocalServer;

// The relay of a signalling service: the viewer's files, "/ws" for any code, "/healthz" and
// "/metrics". Fails when the bindings file cannot be read or written.
std::shared_ptr<LocalServer> NewRelayServer(std::string webDir, Limits limits, RelaySettings relay,
                                            Error& err);

// hostKey: when not empty, the host slot of hostCode is given only to a client that presents
// it (header protocol::kHostKeyHeader): the host's own agent. For other codes the header binds
// the code to the first key that registers it; a host without the header keeps its slot against
// newcomers from other addresses for as long as its connection lives.
std::shared_ptr<LocalServer> NewLocalServer(std::string webDir, std::string hostCode,
                                            bool pinRequired, std::string encoder, int width,
                                            int height, int fps, Limits limits = {},
                                            std::string hostKey = {});

struct HTTPSettings {
  std::chrono::seconds RequestTimeout{30};  // to receive one request, or to send its answer
  // To receive a request while the connections are near their cap.
  std::chrono::seconds BusyRequestTimeout{3};
  int Threads = 4;
  // PEM files of the server's certificate chain and key: HTTPS and wss. They are read again
  // when they change (a renewed certificate needs no restart).
  std::string TLSCert;
  std::string TLSKey;
};

// The HTTP server that carries a LocalServer. It owns its threads: the destructor stops them
// and closes every connection still open.
class HTTPServer {
 public:
  // addr is "host:port", e.g. "0.0.0.0:8787"; port 0 picks a free one (see Port()).
  HTTPServer(std::string addr, std::shared_ptr<LocalServer> handler, HTTPSettings settings = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Listens and starts serving on the server's own threads. The error, if any, is the listen
  // error (for example a port in use); nothing is served then.
  Error ListenAndServe();
  std::uint16_t Port() const;

  // Stops accepting, closes idle connections and waits, until ctx ends, for requests in
  // progress. Accepted WebSocket connections are left open. Returns ctx's error on time-out.
  Error Shutdown(const ContextPtr& ctx);

  // The shutdown task: once trigger is cancelled, Shutdown with a fresh deadline. The task
  // belongs to this server and is joined by its destructor.
  void ShutdownOnCancel(const ContextPtr& trigger, Clock::duration deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::signaling
