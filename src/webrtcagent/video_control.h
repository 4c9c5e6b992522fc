// What one session decides about its video: the setting the capture uses (the user's preset as
// the ceiling, the rate ladder under it when adapting), the keyframe requests that deserve a
// fresh picture, and which capture may write to the track while one replaces another. Portable
// and clock-free (the caller passes the time). Private to the webrtcagent module.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"
#include "rate_control.h"

namespace tessaran::webrtcagent {

// The viewer's own statistics ("viewer_stats" on the control channel), already bounded.
struct ViewerStats {
  double rttMs = -1, jitterMs = -1, lossPct = -1, fps = -1, kbps = -1, jitterBufferMs = -1;
  std::int64_t freezes = -1, freezeMs = -1, nacks = -1, plis = -1;
};

// Reads a "viewer_stats" message; false when it is not one the host can use. Every number is
// bounded (negative, huge or non-finite values read as unknown).
bool DecodeViewerStats(std::string_view json, ViewerStats& out);

class VideoControl {
 public:
  // The host's own setting: the start-up frame rate and bit rate, and the screen's height.
  struct HostSetting {
    int fps = 60;
    std::string bitrate = "10M";
    int screenHeight = 0;
  };

  // What the capture should run with now.
  struct Plan {
    int fps = 0;
    std::string bitrate;
    int height = 0;         // 0: the screen's
    std::string preset;     // the preset in force, "" for the host's own setting
    bool adaptive = false;  // the ladder is at work
    std::string reason;     // why the last change was made, in Italian; may be empty
  };

  VideoControl(HostSetting host, Clock::time_point now);

  // A "quality" message. "auto": the ladder under the host's setting; "light", "balanced",
  // "ultra": the ladder under the preset; anything else (the empty name included): exactly the
  // host's setting, without adapting. The ladder starts again from the ceiling.
  Plan SetPreset(const std::string& preset, Clock::time_point now);
  Plan Current() const;

  // The viewer's statistics, kept for the next look at the link. Rate limited: false when the
  // message came too soon after the previous one and was dropped.
  bool NoteViewerStats(const ViewerStats& stats, Clock::time_point now);
  // Whether a malformed statistics message deserves a log line now (one per kBadStatsLogGap).
  bool ShouldLogBadStats(Clock::time_point now);
  // One look at the link, with what RTCP said. A plan when the capture should change.
  struct Rtcp {
    double rttMs = -1, jitterMs = -1, lossPct = -1;
    double sentKbps = -1;        // what the host sent since the previous look
    double deliveredKbps = -1;   // what reached the viewer, as its reports tell
    bool retransmitted = false;  // the viewer asked for packets again since then
    // A receiver report telling of new packets came since then; without one, and without new
    // statistics from the viewer, the link is silent and the ladder holds its step.
    bool newReport = true;
  };
  std::optional<Plan> OnLinkReport(const Rtcp& rtcp, Clock::time_point now);
  // The longest the viewer may hold a frame to wait for a retransmission.
  int PlayoutDelayMaxMs() const;
  // How long the viewer should hold every frame (0 unless the link loses packets steadily).
  int PlayoutDelayMinMs() const;

  // A keyframe request: true when it should restart the encoder now. Requests are coalesced
  // while a fresh picture is on its way and rate limited after one was sent.
  bool TakeKeyFrameRequest(Clock::time_point now);
  // A replacement capture has been asked for (a keyframe, a new setting).
  void RestartBegun(Clock::time_point now);
  // A capture delivered its first picture: a fresh keyframe is out. Returns how long it took
  // since the replacement was asked for (zero when none was pending).
  Clock::duration FreshPicture(Clock::time_point now);

  // Which capture may write: the newest one once it has delivered its first keyframe, until
  // then its predecessor. Ids come from NewWriter.
  std::uint64_t NewWriter();
  // Called for each unit of capture id before it is written: whether to write it. A key frame
  // of a newer capture takes the track over.
  bool MayWrite(std::uint64_t id, bool keyFrame, bool& tookOver);
  // Serialises the writes of the captures that share the track.
  std::mutex& WriteMutex() { return writeMu_; }

  static constexpr auto kKeyFrameMinGap = std::chrono::milliseconds(500);
  // A replacement that brought no picture in this time does not hold requests back any more.
  static constexpr auto kRestartGiveUp = std::chrono::milliseconds(3000);
  static constexpr auto kStatsMinGap = std::chrono::milliseconds(250);
  static constexpr auto kStatsFresh = std::chrono::seconds(3);
  static constexpr auto kBadStatsLogGap = std::chrono::seconds(10);

 private:
  Plan planLocked() const;

  const HostSetting host_;
  mutable std::mutex mu_;  // guards everything below
  std::string preset_ = "auto";
  bool adaptive_ = true;
  std::int64_t ceilingKbps_ = 0;
  int ceilingFps_ = 0;
  std::string fixedBitrate_;  // the bit rate text when not adapting
  std::optional<RateController> ladder_;
  std::string reason_;

  std::optional<ViewerStats> stats_;
  Clock::time_point statsAt_{};
  Clock::time_point lastLook_{};
  Clock::time_point badStatsLogged_{};

  bool restartPending_ = false;
  Clock::time_point restartAt_{};
  Clock::time_point freshAt_{};

  std::mutex writeMu_;
  std::uint64_t nextWriter_ = 0;  // guarded by mu_
  std::uint64_t owner_ = 0;       // guarded by mu_
};

}  // namespace tessaran::webrtcagent
