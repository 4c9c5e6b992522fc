// A kind of log line that a viewer can repeat at will (one per message it sends) is written at
// most once per interval; the lines held back are counted, and the next line written says how
// many there were. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core.h"

namespace tessaran::webrtcagent {

class LogThrottle {
 public:
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // The text to append to a line written now (empty, or " (+N simili non registrate)"), or
  // nothing when the line is to be held back.
  std::optional<std::string> Allow(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const int held = std::exchange(held_, 0);
    return held == 0 ? std::string() : fmt::format(" (+{} simili non registrate)", held);
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  bool written_ = false;
  Clock::time_point last_{};
  int held_ = 0;
};

}  // namespace tessaran::webrtcagent
