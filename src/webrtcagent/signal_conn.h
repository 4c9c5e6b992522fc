// The agent's WebSocket connection to the signalling service ("ws://" or "wss://"), driven on a
// thread of its own so that any other thread can abort a dial, a read or a write at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core.h"

namespace tessaran::webrtcagent {

struct DialSettings {
  Clock::duration HandshakeTimeout = std::chrono::seconds(45);
  // Once registered: after half of this without anything received a WebSocket ping frame goes
  // out, and a connection that stays silent for all of it is taken for dead (Read fails).
  // Zero: no such limit.
  Clock::duration IdleTimeout{};
  // A PEM file of trusted certificate authorities for "wss://", besides the system's store.
  std::string ExtraCAFile;
  // Extra header fields of the opening handshake.
  std::vector<std::pair<std::string, std::string>> Headers;
};

class SignalConn {
 public:
  ~SignalConn();
  SignalConn(const SignalConn&) = delete;
  SignalConn& operator=(const SignalConn&) = delete;

  // Opens the connection: proxy from the environment, TCP, TLS for "wss://", the WebSocket
  // handshake, all within the handshake time limit. Cancelling ctx aborts the dial.
  static std::pair<std::shared_ptr<SignalConn>, Error> Dial(const ContextPtr& ctx,
                                                            const std::string& url,
                                                            const DialSettings& settings);

  // Reads the next message (text or binary). One reader at a time.
  Error Read(std::string& out);
  // Writes one text message. One writer at a time (callers serialise).
  Error WriteText(const std::string& text);
  // Closes the network connection without a closing handshake; pending and later operations
  // fail. Safe from any thread, any number of times.
  void Close();

  struct Impl;

 private:
  explicit SignalConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the dialer does with a URL, exposed for tests.
struct ParsedURL {
  bool TLS = false;
  std::string Host;  // without brackets
  std::string Port;
  std::string Target;  // path and query, at least "/"
};
std::pair<ParsedURL, Error> ParseWebSocketURL(const std::string& url);

// The proxy to use for a URL according to HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper or lower
// case); empty Host when the connection goes direct.
struct ProxySetting {
  std::string Host;
  std::string Port;
  std::string Authorization;  // "Basic ..." when the proxy URL carries credentials
};
ProxySetting ProxyFor(const ParsedURL& target);

}  // namespace tessaran::webrtcagent
