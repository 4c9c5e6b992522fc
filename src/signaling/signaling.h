// The built-in LAN server: serves the web viewer's files, answers "/health" and "/api/info", and
// relays signalling messages between one host and one viewer per host code on "/ws".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core.h"

namespace tessaran::signaling {

// Bounds the server keeps on what clients may cost it.
struct Limits {
  std::size_t MaxMessageBytes = 4 << 20;   // one WebSocket message (SDPs included)
  std::size_t MaxRooms = 10000;            // empty rooms are forgotten to stay under it
  std::size_t MaxPendingBytes = 16 << 20;  // unsent messages queued for one slow client
};

class LocalServer;

std::shared_ptr<LocalServer> NewLocalServer(std::string webDir, std::string hostCode,
                                            bool pinRequired, std::string encoder, int width,
                                            int height, int fps, Limits limits = {});

struct HTTPSettings {
  std::chrono::seconds RequestTimeout{30};  // to receive one request, or to send its answer
  int Threads = 4;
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
