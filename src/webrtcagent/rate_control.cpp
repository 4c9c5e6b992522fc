// The rate ladder. Congestion is read from the delay first: with retransmissions the browser
// repairs most losses, so its loss figures stay low while a queue grows in front of the link.
// Steps down are quick and land under what the viewer received; steps up are slow, small, and
// wait longer each time one of them proved too much, so the rate settles instead of swinging.
#include "rate_control.h"

#include <algorithm>
#include <cmath>

namespace tessaran::webrtcagent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Round trip above the link's base that means a standing queue: once for a large excess,
// twice in a row for a small one.
constexpr double kQueueMs = 60;
constexpr double kLargeQueueMs = 150;
// Delivered under this share of what was sent (retransmissions included), with a round trip at
// least this long.
constexpr double kStarvedShare = 0.85;
constexpr double kStarvedRttMs = 200;
// Loss that retransmission evidently cannot hide any more.
constexpr double kLossPct = 10;
// A decrease lands under the rate the viewer received by this share (room for the queue to
// drain), never more than halving at once, and never above this share of the estimate.
constexpr double kHeadroom = 0.85;
constexpr double kBlindCut = 0.7;  // without a received rate
// Less than this share of what was sent arriving is a flood; the step then lands this far under
// what arrived, so that the queue drains within a second or two.
constexpr double kFloodShare = 0.5;
constexpr double kDrainShare = 0.6;
constexpr auto kDecreaseHold = seconds(2);
// A new setting starts with a keyframe, several times the size of a picture: for this long the
// queue it makes in front of a slow link says nothing about the rate.
constexpr auto kKeyFrameSettle = seconds(2);
constexpr auto kFirstUpHold = seconds(5);
constexpr milliseconds kMaxUpHold = seconds(60);
// An increase that is followed this soon by a decrease was too much.
constexpr auto kProbeWindow = seconds(10);
constexpr double kUpFactor = 1.15;
constexpr double kEstimateGrowth = 1.1;
// A lower level is left for the one above it only with this much room over its floor.
constexpr double kLevelUpMargin = 1.3;
// Changes under this share are not worth a new keyframe.
constexpr double kMinChange = 0.1;
// The base round trip is the least of this window.
constexpr auto kBaseWindow = seconds(30);
// Bits per pixel a desktop picture needs at the least at a given rate and size.
constexpr double kFloorBitsPerPixel = 0.02;
// A link that lost or jittered keeps the playout allowance this long.
constexpr auto kImpairedHold = seconds(10);
constexpr int kMaxPlayoutDelayMs = 400;
constexpr double kJitterMs = 30;
// Loss at this rate or more is steady: retransmissions are needed every second.
constexpr double kSteadyLossPct = 0.5;
// A receiver report at this loss says that nothing got through: an outage, like silence.
constexpr double kOutageLossPct = 99;
// Silence through one look (about a second) was an outage: for a while after it the reports
// tell of the outage and of its repair (the lost packets sent again in a burst), not of the
// link's capacity.
constexpr auto kOutage = milliseconds(900);
constexpr auto kRecoveryHold = seconds(3);

}  // namespace

RateController::RateController(Ceiling ceiling, Clock::time_point now)
    : ceiling_(ceiling), lastChange_(now), started_(now), upHold_(kFirstUpHold) {
  if (ceiling_.fps <= 0) ceiling_.fps = 60;
  if (ceiling_.kbps < kMinKbps) ceiling_.kbps = kMinKbps;
  // Frame rate first, then the picture's height.
  levels_.push_back({ceiling_.fps, 0});
  if (ceiling_.fps > 30) levels_.push_back({30, 0});
  const int fps = std::min(ceiling_.fps, 30);
  for (auto [f, h] : {std::pair{fps, 720}, {std::min(fps, 24), 540}, {std::min(fps, 15), 360}}) {
    if (ceiling_.screenHeight <= 0 || h < ceiling_.screenHeight) levels_.push_back({f, h});
  }
  current_ = {ceiling_.kbps, ceiling_.fps, 0};
}

std::int64_t RateController::floorKbps(const Level& l) const {
  const double h =
      l.height > 0 ? l.height : (ceiling_.screenHeight > 0 ? ceiling_.screenHeight : 1080);
  const double pixels = h * h * 16.0 / 9.0;
  const auto kbps = static_cast<std::int64_t>(pixels * l.fps * kFloorBitsPerPixel / 1000);
  return std::max(kbps, kMinKbps);
}

VideoSetting RateController::settingAt(std::int64_t kbps) const {
  return {kbps, levels_[level_].fps, levels_[level_].height};
}

bool RateController::congested(const LinkReport& r, Clock::time_point now, std::string& reason,
                               bool& full) {
  full = false;
  bool queue = false, large = false;
  if (r.rttMs >= 0) {
    rtts_.emplace_back(now, r.rttMs);
    while (!rtts_.empty() && now - rtts_.front().first > kBaseWindow) rtts_.pop_front();
    double base = r.rttMs;
    for (const auto& s : rtts_) base = std::min(base, s.second);
    const double excess = r.rttMs - base;
    queue = excess > kQueueMs;
    large = excess > std::max(kLargeQueueMs, base);
  }
  // Much less arrives than leaves while the round trip is long: the link cannot carry the
  // rate, whether the queue was full from the first report on or not.
  const bool starved = r.sentKbps > 0 && r.deliveredKbps >= 0 &&
                       r.deliveredKbps < r.sentKbps * kStarvedShare && r.rttMs >= kStarvedRttMs;
  const bool froze = r.freezes >= 0 && lastFreezes_ >= 0 && r.freezes > lastFreezes_;
  if (r.freezes >= 0) lastFreezes_ = r.freezes;
  // A decrease that left the round trip as long as it was did not reach under the link: the
  // queue in front of it stands (it may have been full before the first report). Unless more
  // arrives than leaves: then the queue is draining.
  const bool draining = r.sentKbps > 0 && r.deliveredKbps > r.sentKbps;
  const bool stands = r.rttMs >= kStarvedRttMs && rttAtDecrease_ > 0 &&
                      now - lastDecrease_ >= kDecreaseHold && now - lastDecrease_ < kProbeWindow &&
                      r.rttMs >= 0.9 * rttAtDecrease_ && !draining;
  if (stands) queue = large = true;
  if (queue && !large && now - lastChange_ < kKeyFrameSettle && lastChange_ != started_) {
    queue = false;
  }
  congestedReports_ = queue ? congestedReports_ + 1 : 0;
  if (large || congestedReports_ >= 2) {
    reason = "rete congestionata";
    full = true;
    return true;
  }
  if (starved) {
    reason = "rete lenta";
    full = true;
    return true;
  }
  if (r.lossPct >= kLossPct) {
    reason = "perdita di pacchetti";
    return true;
  }
  if (froze && (queue || r.lossPct >= 2)) {
    reason = "immagine bloccata";
    return true;
  }
  return false;
}

void RateController::notePlayoutDelay(const LinkReport& r, Clock::time_point now) {
  // A video stream's jitter includes the encoder's own variance (a busy machine shows 20 ms on
  // loopback), so only a large one counts.
  const bool impaired = r.retransmitted || r.lossPct > 0.5 || r.jitterMs > kJitterMs;
  if (impaired) impairedUntil_ = now + kImpairedHold;
  if (r.lossPct >= kSteadyLossPct) lossyUntil_ = now + kImpairedHold;
  if (now >= impairedUntil_) {
    playoutDelayMs_ = playoutDelayMinMs_ = 0;
    return;
  }
  // About one round trip plus the jitter: time for one retransmission to arrive.
  const double rtt = r.rttMs >= 0 ? r.rttMs : 100;
  const double jitter = r.jitterMs >= 0 ? r.jitterMs : 0;
  const int ms = static_cast<int>(std::lround((rtt + 2 * jitter) / 10.0)) * 10;
  playoutDelayMs_ = std::clamp(ms, 50, kMaxPlayoutDelayMs);
  // Where loss is steady, most seconds need a retransmission: each would hold the picture for
  // a round trip, one after the other. Showing every frame that much later keeps it moving.
  playoutDelayMinMs_ = now < lossyUntil_ ? playoutDelayMs_ : 0;
}

std::optional<RateStep> RateController::OnReport(const LinkReport& r, Clock::time_point now) {
  // The link went silent: whatever the rate, nothing gets through, and a lower one would only
  // cost a new encoder and a poorer picture once it returns. Hold the step.
  if (r.silent || r.lossPct >= kOutageLossPct) {
    if (silentSince_ == Clock::time_point{}) silentSince_ = now;
    return std::nullopt;
  }
  if (silentSince_ != Clock::time_point{}) {
    if (now - silentSince_ >= kOutage) recoveringUntil_ = now + kRecoveryHold;
    silentSince_ = {};
  }
  if (now < recoveringUntil_) {
    notePlayoutDelay(r, now);
    if (r.freezes >= 0) lastFreezes_ = r.freezes;
    congestedReports_ = 0;
    return std::nullopt;
  }
  notePlayoutDelay(r, now);
  std::string reason;
  const std::size_t oldLevel = level_;
  bool full = false;
  if (congested(r, now, reason, full)) {
    if (now - lastDecrease_ < kDecreaseHold && decreasedSinceStart_) return std::nullopt;
    const auto cur = static_cast<double>(current_.kbps);
    double next = cur * kBlindCut;
    if (r.sentKbps > 0 && r.deliveredKbps >= 0) {
      // The share of what was sent that got through is what the link carries of this rate
      // (a still screen sends less than the rate, and gets it all through).
      next = cur * std::clamp(r.deliveredKbps / r.sentKbps, 0.05, 1.0) * kHeadroom;
    } else if (r.deliveredKbps > 0) {
      next = std::max(r.deliveredKbps * kHeadroom, cur * 0.5);
    }
    // The encoder's output is not its setting (a still screen sends less, a busy one and its
    // keyframes more): when the link is full, what arrived is what it carries.
    if (full && r.deliveredKbps > 0) {
      next = std::min(next, r.deliveredKbps * kHeadroom);
      // Far more left than arrived: the queue in front of the link is long and dropping, and
      // no picture gets through until it drains. Go well under the link for a while.
      if (r.sentKbps > 0 && r.deliveredKbps < r.sentKbps * kFloodShare) {
        next = std::min(next, r.deliveredKbps * kDrainShare);
      }
    }
    next = std::min(next, cur * (1 - kMinChange));
    auto kbps = std::max(static_cast<std::int64_t>(next), kMinKbps);
    if (kbps >= current_.kbps) return std::nullopt;  // at the bottom already
    estimateKbps_ = static_cast<std::int64_t>(static_cast<double>(kbps) / kHeadroom);
    if (now - lastIncrease_ < kProbeWindow) upHold_ = std::min(upHold_ * 2, kMaxUpHold);
    while (level_ + 1 < levels_.size() && kbps < floorKbps(levels_[level_])) level_++;
    if (level_ != oldLevel) {
      reason += levels_[level_].height != levels_[oldLevel].height ? ": risoluzione ridotta"
                                                                   : ": meno fotogrammi";
    }
    current_ = settingAt(kbps);
    decreasedSinceStart_ = true;
    rttAtDecrease_ = r.rttMs;
    lastDecrease_ = lastChange_ = now;
    return RateStep{current_, reason};
  }

  // Up, slowly, and never above the estimate of what the link carries. A link that has been
  // quiet for twice the longest wait is probed at the first pace again.
  if (now - lastDecrease_ >= 2 * kMaxUpHold) upHold_ = kFirstUpHold;
  if (now - lastChange_ < upHold_ || congestedReports_ > 0) return std::nullopt;
  const std::int64_t desired =
      std::min(ceiling_.kbps,
               std::max(static_cast<std::int64_t>(static_cast<double>(current_.kbps) * kUpFactor),
                        current_.kbps + 50));
  auto underEstimate = [&] {
    return static_cast<std::int64_t>(static_cast<double>(estimateKbps_) * kHeadroom);
  };
  if (estimateKbps_ > 0 && underEstimate() < desired) {
    // The link carried the rate under the estimate for a while: it may carry a little more.
    estimateKbps_ = static_cast<std::int64_t>(static_cast<double>(estimateKbps_) * kEstimateGrowth);
  }
  const std::int64_t kbps = estimateKbps_ > 0 ? std::min(desired, underEstimate()) : desired;
  if (kbps <= current_.kbps) return std::nullopt;
  std::size_t level = level_;
  while (level > 0 && static_cast<double>(kbps) >=
                          kLevelUpMargin * static_cast<double>(floorKbps(levels_[level - 1]))) {
    level--;
  }
  const bool worth =
      level != level_ || kbps == ceiling_.kbps ||
      static_cast<double>(kbps - current_.kbps) >= kMinChange * static_cast<double>(current_.kbps);
  if (!worth) return std::nullopt;
  level_ = level;
  current_ = settingAt(kbps);
  lastIncrease_ = lastChange_ = now;
  return RateStep{current_, "rete migliorata"};
}

}  // namespace tessaran::webrtcagent
