// The rate ladder against a simulated link (a rate with a drop-tail queue in front of it), the
// session's video decisions, and the viewer's statistics as the host reads them.
#include "rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "link_reading.h"
#include "video_control.h"

namespace tessaran::webrtcagent {
namespace {

using namespace std::chrono_literals;

// A link of a given rate in kbit/s behind a queue of at most 500 ms, with a base round trip;
// fed once a second with what the sender sends, it reports what a viewer would see.
struct Link {
  double kbps;
  double baseRttMs = 80;
  double queueMs = 0;

  LinkReport Second(double sendKbps) {
    const double delivered = std::min(kbps, sendKbps + queueMs / 1000 * kbps);
    queueMs = std::clamp(queueMs + (sendKbps - kbps) / kbps * 1000, 0.0, 500.0);
    LinkReport r;
    r.rttMs = baseRttMs + queueMs;
    r.jitterMs = 2;
    r.lossPct = 0;  // retransmission hides what the queue drops
    r.deliveredKbps = delivered;
    r.sentKbps = sendKbps;
    return r;
  }
};

struct Sender {
  RateController rc;
  Clock::time_point now;
  std::vector<std::pair<int, RateStep>> steps;  // second, step

  explicit Sender(RateController::Ceiling c, Clock::time_point t0 = Clock::time_point{} + 1h)
      : rc(c, t0), now(t0) {}

  // Seconds of a link; the encoder sends its bit rate times share (1: a busy screen).
  void Seconds(Link& link, int n, int from = 0, double share = 1) {
    for (int i = 0; i < n; i++) {
      now += 1s;
      const double sent = static_cast<double>(rc.Current().kbps) * share;
      if (auto s = rc.OnReport(link.Second(sent), now)) steps.emplace_back(from + i, *s);
    }
  }
};

TEST(RateController, SettlesUnderTheLinkQuicklyAndStaysThereWithoutSwinging) {
  struct Case {
    const char* name;
    double linkKbps;
    double share;  // of its setting that the encoder sends
    int fps;       // the frame rate the link carries
  };
  for (const Case c : {Case{"mobile: 10 Mbit/s offered into 8", 8000, 1, 60},
                       // A flood: the first step goes well under the link to drain its queue.
                       Case{"poor: 10 Mbit/s offered into 3", 3000, 1, 30},
                       // An encoder that sends less than its setting: the first step must
                       // still land under the link, not at the setting times what got through.
                       Case{"poor, a lighter picture: 6 Mbit/s offered into 3", 3000, 0.6, 30}}) {
    SCOPED_TRACE(c.name);
    Sender run({10000, 60, 1080});
    Link link{c.linkKbps};
    run.Seconds(link, 10, 0, c.share);
    // Under the link within 10 s, the first step down within 3 s, and the queue drains.
    EXPECT_LT(static_cast<double>(run.rc.Current().kbps) * c.share, c.linkKbps);
    ASSERT_FALSE(run.steps.empty());
    EXPECT_NE(run.steps.front().second.reason, "rete migliorata");
    EXPECT_LE(run.steps.front().first, 3);
    EXPECT_LT(static_cast<double>(run.steps.front().second.setting.kbps) * c.share, c.linkKbps);

    run.Seconds(link, 300, 10, c.share);
    // Never above the estimate once there is one, and never far below the link.
    EXPECT_LE(run.rc.Current().kbps, run.rc.EstimateKbps());
    EXPECT_GT(static_cast<double>(run.rc.Current().kbps) * c.share, c.linkKbps * 0.5);
    EXPECT_LT(link.queueMs, 100);
    // After settling, a probe above the link is rare: each one that proved too much makes the
    // next wait longer.
    const auto late = std::count_if(run.steps.begin(), run.steps.end(), [](const auto& s) {
      return s.first >= 20 && s.second.reason != "rete migliorata";
    });
    EXPECT_LE(late, 5);
    for (const auto& [sec, step] : run.steps) {
      EXPECT_GE(step.setting.fps, c.fps) << "at " << sec << " s";
    }
  }
}

TEST(RateController, LowersBitRateThenFrameRateThenHeightAndClimbsBack) {
  struct Case {
    double linkKbps;
    int fps, height;
  };
  for (const Case c :
       {Case{20000, 60, 0}, Case{2000, 30, 0}, Case{400, 24, 540}, Case{120, 15, 360}}) {
    SCOPED_TRACE(c.linkKbps);
    Sender run({10000, 60, 1080});
    Link link{c.linkKbps};
    run.Seconds(link, 60);
    EXPECT_EQ(run.rc.Current().fps, c.fps);
    EXPECT_EQ(run.rc.Current().height, c.height);
    if (c.linkKbps < 10000) {
      EXPECT_LE(run.rc.Current().kbps, std::max<double>(c.linkKbps, RateController::kMinKbps));
    }
    // Fewer frames come before a smaller picture, each step down names its reason.
    int lastFps = 60, lastHeight = 0;
    for (const auto& [sec, step] : run.steps) {
      EXPECT_FALSE(step.reason.empty());
      if (step.setting.height != 0) {
        EXPECT_LE(step.setting.fps, 30);
      }
      // (A step up after draining a flooded link may climb both at once.)
      EXPECT_TRUE(step.setting.fps <= lastFps || step.setting.height == lastHeight ||
                  step.reason == "rete migliorata");
      lastFps = step.setting.fps;
      lastHeight = step.setting.height;
    }

    // The link recovers: back to the ceiling's frame rate and size in good time.
    link.kbps = 20000;
    link.queueMs = 0;
    run.Seconds(link, 600, 60);
    EXPECT_EQ(run.rc.Current().fps, 60);
    EXPECT_EQ(run.rc.Current().height, 0);
    EXPECT_EQ(run.rc.Current().kbps, 10000);
  }
}

TEST(RateController, PlayoutAllowanceOnlyWhileTheLinkLosesOrJitters) {
  RateController rc({10000, 60, 1080}, Clock::time_point{});
  Clock::time_point t{};
  auto report = [&](double loss, double jitter, bool nacked = false) {
    t += 1s;
    LinkReport r;
    r.rttMs = 160;
    r.lossPct = loss;
    r.jitterMs = jitter;
    r.retransmitted = nacked;
    (void)rc.OnReport(r, t);
    return rc.PlayoutDelayMaxMs();
  };
  EXPECT_EQ(report(0, 1), 0);
  EXPECT_EQ(report(0, 25), 0);  // an encoder's own variance on a clean link
  EXPECT_EQ(rc.PlayoutDelayMinMs(), 0);
  EXPECT_EQ(report(3, 10), 180);  // a round trip plus the jitter, twice
  // Steady loss: every frame is held that long, so that retransmissions arrive in time.
  EXPECT_EQ(rc.PlayoutDelayMinMs(), 180);
  EXPECT_EQ(report(0, 40), 240);
  EXPECT_EQ(report(0, 5, true), 170);  // retransmissions asked for
  for (int i = 0; i < 8; i++) report(0, 1);
  EXPECT_GT(report(0, 1), 0);  // held a while after the last loss
  EXPECT_EQ(report(0, 1), 0);
  EXPECT_EQ(rc.PlayoutDelayMinMs(), 0);
  // A retransmission now and then (a wifi link's rare loss) allows waiting, holds nothing.
  EXPECT_EQ(report(0.1, 5, true), 170);
  EXPECT_EQ(rc.PlayoutDelayMinMs(), 0);
}

// An outage is not congestion: while nothing is heard from the viewer (no report, or one that
// says everything was lost) the step holds, and so it does while the first reports after the
// return still tell of the outage and its repair. The same bad reports without an outage before
// them, or lasting beyond that, do step down.
TEST(RateController, HoldsItsStepThroughAnOutageAndStepsOnlyOnReportsThatArrive) {
  enum Kind { kClean, kSilent, kAllLost, kBad };
  struct Case {
    const char* name;
    std::vector<std::pair<Kind, int>> seconds;  // kind, how many seconds
    bool stepsDown;
  };
  const Case cases[] = {
      {"silence", {{kSilent, 5}, {kClean, 10}}, false},
      {"everything lost", {{kAllLost, 5}, {kClean, 10}}, false},
      {"silence, then the outage's reports", {{kSilent, 2}, {kBad, 2}, {kClean, 10}}, false},
      {"everything lost, then the outage's reports",
       {{kAllLost, 2}, {kBad, 2}, {kClean, 10}},
       false},
      {"the same reports without an outage", {{kBad, 2}, {kClean, 10}}, true},
      {"one silent look, then the outage's reports",
       {{kSilent, 1}, {kBad, 2}, {kClean, 10}},
       false},
      {"congestion that outlasts the return", {{kSilent, 2}, {kBad, 8}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender run({10000, 60, 1080});
    Link link{50000, 40};
    run.Seconds(link, 20);  // a clean link: the ceiling holds
    ASSERT_TRUE(run.steps.empty());
    for (const auto& [kind, n] : c.seconds) {
      for (int i = 0; i < n; i++) {
        run.now += 1s;
        LinkReport r = link.Second(static_cast<double>(run.rc.Current().kbps));
        if (kind == kSilent) r.silent = true;
        if (kind == kAllLost) r.lossPct = 99.6;  // 255 of 256
        if (kind == kBad) {
          // The lost packets of the outage come again in a burst: a long queue and the loss of
          // the whole interval.
          r.rttMs = 600;
          r.lossPct = 60;
          r.deliveredKbps = r.sentKbps * 0.3;
        }
        if (auto step = run.rc.OnReport(r, run.now)) run.steps.emplace_back(0, *step);
      }
    }
    const bool down = std::any_of(run.steps.begin(), run.steps.end(),
                                  [](const auto& s) { return s.second.setting.kbps < 10000; });
    EXPECT_EQ(down, c.stepsDown);
  }
}

// The viewer's reports arrive out of step with the host's looks; what arrived is counted over
// the reports' own span, with the retransmissions' share of what was sent, and the loss from
// the running count rather than the report's own fraction.
TEST(LinkReading, CountsWhatArrivedOverTheReportsOwnSpan) {
  struct Look {
    int afterMs;               // since the previous look
    std::int64_t seq, lost;    // as the last report says
    double reportAt;           // its arrival, in seconds
    std::int64_t sent, video;  // bytes so far: everything, the video alone
    bool newReport;
    double lossPct, delivered, sentKbps;  // expected; negative: unknown
  };
  // 1000-byte packets: 125 a second is 1000 kbit/s.
  const Look looks[] = {
      {1000, 1000, 0, 10.0, 1000000, 1000000, true, -1, -1, -1},
      // A report 1 s later: 125 packets, none lost.
      {1000, 1125, 0, 11.0, 1125000, 1125000, true, 0, 1000, 1000},
      // No report in this look: nothing new, no rate.
      {1000, 1125, 0, 11.0, 1250000, 1250000, false, -1, -1, 1000},
      // The next came 2 s after the previous one, with 10 of 250 lost.
      {1000, 1375, 10, 13.0, 1375000, 1375000, true, 4, 960, 1000},
      // Half of what left was retransmissions: the link carried twice the video that arrived.
      {1000, 1500, 10, 14.0, 1625000, 1500000, true, 0, 2000, 2000},
  };
  LinkReading reading;
  Clock::time_point t = Clock::time_point{} + 1h;
  int i = 0;
  for (const Look& l : looks) {
    SCOPED_TRACE(i++);
    t += std::chrono::milliseconds(l.afterMs);
    const auto clock = static_cast<std::int64_t>(l.reportAt * 65536);
    const std::int64_t packets = l.video / 1000;
    const auto got = reading.Next({l.seq, l.lost, clock, l.sent, l.video, packets}, t);
    EXPECT_EQ(got.newReport, l.newReport);
    EXPECT_NEAR(got.lossPct, l.lossPct, 0.01);
    EXPECT_NEAR(got.deliveredKbps, l.delivered, 1);
    EXPECT_NEAR(got.sentKbps, l.sentKbps, 1);
  }
}

TEST(VideoControl, PresetsAreCeilingsAndTheHostSettingIsFixed) {
  Clock::time_point t = Clock::time_point{} + 1h;
  VideoControl vc({30, "8M", 1080}, t);
  auto p = vc.Current();
  EXPECT_EQ(p.preset, "auto");
  EXPECT_TRUE(p.adaptive);
  EXPECT_EQ(p.fps, 30);
  EXPECT_EQ(p.bitrate, "8M");  // the ceiling keeps its notation

  p = vc.SetPreset("light", t);
  EXPECT_EQ(p.preset, "light");
  EXPECT_TRUE(p.adaptive);
  EXPECT_EQ(p.fps, 30);
  EXPECT_EQ(p.bitrate, "3M");

  // A queue: the ladder goes under the preset, with its reason.
  ViewerStats s;
  s.rttMs = 20;
  s.kbps = 2000;
  ASSERT_TRUE(vc.NoteViewerStats(s, t));
  EXPECT_FALSE(vc.OnLinkReport({}, t += 1s));
  s.rttMs = 600;
  ASSERT_TRUE(vc.NoteViewerStats(s, t));
  EXPECT_FALSE(vc.NoteViewerStats(s, t + 100ms));  // too soon: dropped
  auto step = vc.OnLinkReport({}, t += 1s);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->bitrate, "1700k");
  EXPECT_EQ(step->reason, "rete congestionata");

  // The host's own setting (the empty name, or any other): exactly it, and it stays.
  for (const char* name : {"", "LIGHT"}) {
    p = vc.SetPreset(name, t);
    EXPECT_EQ(p.preset, "");
    EXPECT_FALSE(p.adaptive);
    EXPECT_EQ(p.fps, 30);
    EXPECT_EQ(p.bitrate, "8M");
    ASSERT_TRUE(vc.NoteViewerStats(s, t += 1s));
    EXPECT_FALSE(vc.OnLinkReport({900, 5, 20}, t));
    // The link is still read: a lossy one gets its playout allowance.
    EXPECT_GT(vc.PlayoutDelayMaxMs(), 0);
  }
}

TEST(VideoControl, KeyFrameRequestsAreCoalescedAndRateLimited) {
  Clock::time_point t = Clock::time_point{} + 1h;
  VideoControl vc({60, "10M", 1080}, t);
  EXPECT_TRUE(vc.TakeKeyFrameRequest(t));
  EXPECT_FALSE(vc.TakeKeyFrameRequest(t + 100ms));  // the fresh picture answers it too
  // The time the new encoder took, from the request that started it (logged by the host).
  EXPECT_EQ(vc.FreshPicture(t + 400ms), 400ms);
  EXPECT_EQ(vc.FreshPicture(t + 450ms), Clock::duration::zero());  // none was pending
  EXPECT_FALSE(vc.TakeKeyFrameRequest(t + 700ms));
  EXPECT_TRUE(vc.TakeKeyFrameRequest(t + 1000ms));
  // A replacement that never brings a picture holds requests back only for a while.
  EXPECT_FALSE(vc.TakeKeyFrameRequest(t + 3s));
  EXPECT_TRUE(vc.TakeKeyFrameRequest(t + 4500ms));
}

TEST(VideoControl, TheOldCaptureWritesUntilTheNewOnesKeyFrame) {
  VideoControl vc({60, "10M", 1080}, Clock::time_point{});
  bool took = false;
  const auto first = vc.NewWriter();
  EXPECT_TRUE(vc.MayWrite(first, false, took));  // nothing wrote before it
  EXPECT_TRUE(took);
  const auto second = vc.NewWriter();
  EXPECT_FALSE(vc.MayWrite(second, false, took));
  EXPECT_TRUE(vc.MayWrite(first, false, took));
  EXPECT_TRUE(vc.MayWrite(second, true, took));
  EXPECT_TRUE(took);
  EXPECT_FALSE(vc.MayWrite(first, true, took));  // replaced for good
  EXPECT_TRUE(vc.MayWrite(second, false, took));
  EXPECT_FALSE(took);
}

TEST(ViewerStatsDecode, ReadsTheFiguresAndBoundsThem) {
  ViewerStats s;
  ASSERT_TRUE(DecodeViewerStats(
      R"({"type":"viewer_stats","rttMs":42.5,"jitterMs":3,"lossPct":1.5,"fps":29.9,)"
      R"("freezes":2,"freezeMs":700,"nacks":11,"plis":1,"kbps":2500,"jitterBufferMs":40})",
      s));
  EXPECT_DOUBLE_EQ(s.rttMs, 42.5);
  EXPECT_DOUBLE_EQ(s.lossPct, 1.5);
  EXPECT_EQ(s.freezes, 2);
  EXPECT_EQ(s.nacks, 11);
  EXPECT_DOUBLE_EQ(s.kbps, 2500);

  // Out of range reads as unknown; another type, a wrong kind or no object is no report.
  ASSERT_TRUE(DecodeViewerStats(
      R"({"type":"viewer_stats","rttMs":-5,"lossPct":400,"kbps":1e300,"freezes":-1})", s));
  EXPECT_EQ(s.rttMs, -1);
  EXPECT_EQ(s.lossPct, -1);
  EXPECT_EQ(s.kbps, -1);
  EXPECT_EQ(s.freezes, -1);
  for (const char* bad : {R"({"type":"quality","rttMs":5})",
                          R"({"type":"viewer_stats","rttMs":"5"})", "[1,2]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeViewerStats(bad, s));
  }
}

}  // namespace
}  // namespace tessaran::webrtcagent
