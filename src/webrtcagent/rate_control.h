// The rate ladder: from what the viewer's reports tell about the link, the bit rate, frame rate
// and picture height the capture should use. Portable and free of threads and clocks: the
// caller passes the time with each report. Private to the webrtcagent module.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core.h"

namespace tessaran::webrtcagent {

// One look at the link, about once a second. Negative means unknown.
struct LinkReport {
  double rttMs = -1;           // round trip, through the media's queue
  double jitterMs = -1;        // interarrival jitter at the viewer
  double lossPct = -1;         // packets lost over the last interval, in percent
  double deliveredKbps = -1;   // what reached the viewer over the last second
  double sentKbps = -1;        // what the host sent over the last second
  bool retransmitted = false;  // the viewer asked for packets again since the last report
  std::int64_t freezes = -1;   // the viewer's freeze count so far
  // Nothing came from the viewer since the last report (no receiver report with new packets,
  // no statistics of its own): the link is down, not congested.
  bool silent = false;
};

// What the capture sends. Height 0 is the screen's own.
struct VideoSetting {
  std::int64_t kbps = 0;
  int fps = 0;
  int height = 0;
  bool operator==(const VideoSetting&) const = default;
};

struct RateStep {
  VideoSetting setting;
  std::string reason;  // Italian, for the log and the viewer
};

class RateController {
 public:
  // The user's ceiling: the setting sent on a link that carries it.
  struct Ceiling {
    std::int64_t kbps = 10000;
    int fps = 60;
    int screenHeight = 1080;
  };

  RateController(Ceiling ceiling, Clock::time_point now);

  // One report; a step when the capture should change to a new setting.
  std::optional<RateStep> OnReport(const LinkReport& report, Clock::time_point now);

  const VideoSetting& Current() const { return current_; }
  // What the link carries at most, as far as the reports tell (0 before any congestion).
  std::int64_t EstimateKbps() const { return estimateKbps_; }
  // The longest the viewer may hold a frame to wait for a retransmission: 0 on a clean link.
  int PlayoutDelayMaxMs() const { return playoutDelayMs_; }
  // How long the viewer should hold every frame: 0 unless the link loses packets steadily.
  int PlayoutDelayMinMs() const { return playoutDelayMinMs_; }

  // The lowest bit rate the ladder goes to.
  static constexpr std::int64_t kMinKbps = 150;

 private:
  struct Level {
    int fps;
    int height;  // 0: the screen's
  };
  std::int64_t floorKbps(const Level& l) const;
  VideoSetting settingAt(std::int64_t kbps) const;
  // Whether the link is congested, why, and whether it is full (a queue stands or less
  // arrives than leaves), so that what arrived is what it carries.
  bool congested(const LinkReport& r, Clock::time_point now, std::string& reason, bool& full);
  void notePlayoutDelay(const LinkReport& r, Clock::time_point now);

  Ceiling ceiling_;
  std::vector<Level> levels_;
  std::size_t level_ = 0;
  VideoSetting current_;
  std::int64_t estimateKbps_ = 0;  // 0: no limit seen yet

  std::deque<std::pair<Clock::time_point, double>> rtts_;  // recent samples, for the base RTT
  std::int64_t lastFreezes_ = -1;
  int congestedReports_ = 0;
  Clock::time_point lastChange_;
  Clock::time_point started_;
  Clock::time_point lastDecrease_{};
  Clock::time_point lastIncrease_{};
  bool decreasedSinceStart_ = false;
  double rttAtDecrease_ = -1;
  std::chrono::milliseconds upHold_;
  Clock::time_point impairedUntil_{};
  int playoutDelayMs_ = 0;
  int playoutDelayMinMs_ = 0;
  Clock::time_point lossyUntil_{};
  Clock::time_point silentSince_{};      // epoch: the viewer is heard
  Clock::time_point recoveringUntil_{};  // the reports after an outage still tell of it
};

}  // namespace tessaran::webrtcagent
