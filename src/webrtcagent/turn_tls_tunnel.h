// TURN over TLS for the ICE agent, which speaks TURN over plain TCP only: a listener on
// 127.0.0.1 whose every connection goes on to the TURN server over TLS, with the server's
// certificate checked as for wss:// (the system's authorities plus the CA file, and the
// server's name). The agent is given turn://...@127.0.0.1:<port>?transport=tcp; its own TURN
// messages, credentials included, only ever leave inside a verified TLS connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core.h"

namespace tessaran::webrtcagent {

class TurnTlsTunnel {
 public:
  struct Target {
    std::string host;    // a DNS name or an IP address (IPv6 without brackets)
    std::string port;    // decimal
    std::string caFile;  // PEM file of extra authorities; empty for the system's only
  };

  // Listens on 127.0.0.1, on a port of the system's choice; an error when the CA file cannot be
  // read or no port can be had.
  static std::pair<std::unique_ptr<TurnTlsTunnel>, Error> Open(const Target& target);

  // Closes the listener and every connection, and joins the tunnel's thread.
  ~TurnTlsTunnel();
  TurnTlsTunnel(const TurnTlsTunnel&) = delete;
  TurnTlsTunnel& operator=(const TurnTlsTunnel&) = delete;

  std::uint16_t LocalPort() const;

  struct Impl;

 private:
  explicit TurnTlsTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::webrtcagent
