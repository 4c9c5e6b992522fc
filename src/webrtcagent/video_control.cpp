// A session's video decisions: presets as ceilings, the ladder, keyframe requests and the
// hand-over of the track from one capture to the next.
#include "video_control.h"

#include <cmath>

#include "capture.h"
#include "protocol.h"

namespace tessaran::webrtcagent {
namespace {

struct Preset {
  const char* name;
  int fps;
  const char* bitrate;
};
constexpr Preset kPresets[] = {{"light", 30, "3M"}, {"balanced", 60, "8M"}, {"ultra", 60, "14M"}};

// A statistic as the viewer sent it, or unknown when it is out of any sensible range.
double bounded(double v, double max) { return std::isfinite(v) && v >= 0 && v <= max ? v : -1; }
std::int64_t bounded(std::int64_t v, std::int64_t max) { return v >= 0 && v <= max ? v : -1; }

}  // namespace

bool DecodeViewerStats(std::string_view json, ViewerStats& out) {
  if (json.size() > 4096) return false;
  std::string type;
  double rtt = -1, jitter = -1, loss = -1, fps = -1, kbps = -1, jb = -1, freezeMs = -1;
  double freezes = -1, nacks = -1, plis = -1;
  const protocol::JSONField fields[] = {
      {"type", &type}, {"rttMs", &rtt},       {"jitterMs", &jitter},   {"lossPct", &loss},
      {"fps", &fps},   {"freezes", &freezes}, {"freezeMs", &freezeMs}, {"nacks", &nacks},
      {"plis", &plis}, {"kbps", &kbps},       {"jitterBufferMs", &jb},
  };
  if (protocol::DecodeJSONObject(json, "viewer_stats", fields) || type != "viewer_stats") {
    return false;
  }
  auto count = [](double v) {
    return std::isfinite(v) && v >= 0 && v <= 1e12 ? static_cast<std::int64_t>(v) : -1;
  };
  out.rttMs = bounded(rtt, 60000);
  out.jitterMs = bounded(jitter, 60000);
  out.lossPct = bounded(loss, 100);
  out.fps = bounded(fps, 1000);
  out.kbps = bounded(kbps, 10'000'000);
  out.jitterBufferMs = bounded(jb, 60000);
  out.freezes = bounded(count(freezes), std::int64_t{1} << 40);
  out.freezeMs = bounded(count(freezeMs), std::int64_t{1} << 50);
  out.nacks = bounded(count(nacks), std::int64_t{1} << 50);
  out.plis = bounded(count(plis), std::int64_t{1} << 50);
  return true;
}

VideoControl::VideoControl(HostSetting host, Clock::time_point now) : host_(std::move(host)) {
  SetPreset("auto", now);
}

VideoControl::Plan VideoControl::SetPreset(const std::string& preset, Clock::time_point now) {
  std::lock_guard lock(mu_);
  reason_.clear();
  const Preset* known = nullptr;
  for (const Preset& p : kPresets) {
    if (preset == p.name) known = &p;
  }
  if (known != nullptr || preset == "auto") {
    preset_ = known != nullptr ? known->name : "auto";
    adaptive_ = true;
    ceilingFps_ = known != nullptr ? known->fps : host_.fps;
    const std::string bitrate = known != nullptr ? known->bitrate : host_.bitrate;
    ceilingKbps_ = capture::BitrateKbps(bitrate);
    fixedBitrate_ = bitrate;
    if (ceilingKbps_ <= 0) {
      // A bit rate the ladder cannot read is sent as it is.
      adaptive_ = false;
      ladder_.reset();
    } else {
      ladder_.emplace(RateController::Ceiling{ceilingKbps_, ceilingFps_, host_.screenHeight}, now);
    }
  } else {
    preset_.clear();
    adaptive_ = false;
    ceilingFps_ = host_.fps;
    fixedBitrate_ = host_.bitrate;
    // The ladder still reads the link (for the playout allowance); its steps are not taken.
    const std::int64_t kbps = capture::BitrateKbps(host_.bitrate);
    ladder_.emplace(RateController::Ceiling{kbps > 0 ? kbps : 10000, host_.fps, host_.screenHeight},
                    now);
  }
  return planLocked();
}

VideoControl::Plan VideoControl::Current() const {
  std::lock_guard lock(mu_);
  return planLocked();
}

VideoControl::Plan VideoControl::planLocked() const {
  Plan p;
  p.preset = preset_;
  p.adaptive = adaptive_;
  p.reason = reason_;
  if (adaptive_ && ladder_) {
    const VideoSetting& s = ladder_->Current();
    p.fps = s.fps;
    p.height = s.height;
    // The ceiling keeps its own notation.
    p.bitrate = s.kbps == ceilingKbps_ ? fixedBitrate_ : capture::FormatKbps(s.kbps);
  } else {
    p.fps = ceilingFps_;
    p.bitrate = fixedBitrate_;
  }
  return p;
}

bool VideoControl::ShouldLogBadStats(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (badStatsLogged_ != Clock::time_point{} && now - badStatsLogged_ < kBadStatsLogGap) {
    return false;
  }
  badStatsLogged_ = now;
  return true;
}

bool VideoControl::NoteViewerStats(const ViewerStats& stats, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (stats_ && now - statsAt_ < kStatsMinGap) return false;
  stats_ = stats;
  statsAt_ = now;
  return true;
}

std::optional<VideoControl::Plan> VideoControl::OnLinkReport(const Rtcp& rtcp,
                                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!ladder_) return std::nullopt;
  LinkReport r;
  r.rttMs = rtcp.rttMs;
  r.jitterMs = rtcp.jitterMs;
  r.lossPct = rtcp.lossPct;
  r.sentKbps = rtcp.sentKbps;
  r.deliveredKbps = rtcp.deliveredKbps;
  r.retransmitted = rtcp.retransmitted;
  const bool viewerSpoke = stats_ && statsAt_ > lastLook_;
  lastLook_ = now;
  r.silent = !rtcp.newReport && !viewerSpoke;
  if (stats_ && now - statsAt_ <= kStatsFresh) {
    // The viewer's own figures are newer than a receiver report and see the whole path.
    if (stats_->rttMs >= 0) r.rttMs = stats_->rttMs;
    if (stats_->jitterMs >= 0) r.jitterMs = std::max(r.jitterMs, stats_->jitterMs);
    if (stats_->lossPct >= 0) r.lossPct = std::max(r.lossPct, stats_->lossPct);
    if (stats_->kbps >= 0) r.deliveredKbps = stats_->kbps;
    r.freezes = stats_->freezes;
  }
  auto step = ladder_->OnReport(r, now);
  if (!step || !adaptive_) return std::nullopt;
  reason_ = step->reason;
  return planLocked();
}

int VideoControl::PlayoutDelayMaxMs() const {
  std::lock_guard lock(mu_);
  return ladder_ ? ladder_->PlayoutDelayMaxMs() : 0;
}

int VideoControl::PlayoutDelayMinMs() const {
  std::lock_guard lock(mu_);
  return ladder_ ? ladder_->PlayoutDelayMinMs() : 0;
}

bool VideoControl::TakeKeyFrameRequest(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A fresh picture is on its way already: it answers this request too.
  if (restartPending_ && now - restartAt_ < kRestartGiveUp) return false;
  if (freshAt_ != Clock::time_point{} && now - freshAt_ < kKeyFrameMinGap) return false;
  restartPending_ = true;
  restartAt_ = now;
  return true;
}

void VideoControl::RestartBegun(Clock::time_point now) {
  std::lock_guard lock(mu_);
  restartPending_ = true;
  restartAt_ = now;
}

Clock::duration VideoControl::FreshPicture(Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Clock::duration took = restartPending_ ? now - restartAt_ : Clock::duration::zero();
  restartPending_ = false;
  freshAt_ = now;
  return took;
}

std::uint64_t VideoControl::NewWriter() {
  std::lock_guard lock(mu_);
  return ++nextWriter_;
}

bool VideoControl::MayWrite(std::uint64_t id, bool keyFrame, bool& tookOver) {
  std::lock_guard lock(mu_);
  tookOver = false;
  if (id > owner_ && (keyFrame || owner_ == 0)) {
    owner_ = id;
    tookOver = true;
  }
  return id == owner_;
}

}  // namespace tessaran::webrtcagent
