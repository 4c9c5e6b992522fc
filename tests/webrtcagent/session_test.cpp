// The agent's remote session with a stand-in peer connection and a stand-in capture: which
// capture runs when the stack's reports come late, how each end of a session stops it, the
// fallback and restarts of the capture, and the control messages that reach the input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core.h"
#include "input.h"
#include "log_capture.h"
#include "signaling.h"
#include "test_time.h"
#include "webrtcagent.h"
#include "ws_test_client.h"
#include "x_state.h"
#include "xvfb.h"

namespace tessaran::webrtcagent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testtime::Scaled;
using testtime::WaitUntil;
using wstest::WSTestClient;

using logtest::LogCapture;

// The stand-in's track counts what the capture writes to it.
class CountingTrack : public VideoTrack {
 public:
  Error WriteSample(const std::uint8_t*, std::size_t, std::chrono::nanoseconds) override {
    ++samples;
    return {};
  }
  std::atomic<int> samples{0};
};

// A data channel the test opens and sends on as the viewer would.
class StandInChannel : public ViewerChannel {
 public:
  explicit StandInChannel(std::string label) : label_(std::move(label)) {}
  std::string Label() const override { return label_; }
  bool IsOpen() const override { return false; }  // no health reports are sent here
  Error SendText(std::string_view) override { return Error("chiuso"); }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    onClose_ = std::move(fn);
  }
  void Close() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = onClose_;
    }
    if (fn) fn();
  }
  void OnMessage(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(fn);
  }
  void Deliver(std::string_view msg) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = onMessage_;
    }
    if (fn) fn(msg);
  }

 private:
  std::string label_;
  std::mutex mu_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onClose_;
};

// One peer connection the agent built. Its reports are fired by the test, at any time, also
// after the agent has closed it (as a stack's late callbacks would).
struct StandInPeer : PeerConnection {
  Error AddIceCandidate(const CandidateInit&) override { return {}; }
  void Close() override { closed = true; }
  // What the real session takes as an ICE restart of its connection is an offer "restart ...".
  bool RestartsIce(const std::string& offerSDP) override {
    return offerSDP.rfind("restart", 0) == 0;
  }
  Error Reanswer(const std::string& offerSDP, std::string& answerSDP) override {
    if (!RestartsIce(offerSDP)) return Error("un'altra connessione del viewer");
    answerSDP = "answer again to " + offerSDP;
    return {};
  }

  void State(std::string_view s) { events.onConnectionState(s); }
  std::shared_ptr<StandInChannel> Channel(const std::string& label) {
    auto ch = std::make_shared<StandInChannel>(label);
    events.onDataChannel(ch);
    return ch;
  }

  PeerEvents events;
  std::shared_ptr<CountingTrack> track = std::make_shared<CountingTrack>();
  std::atomic<bool> closed{false};
};

// The captures that run now, each with the arguments it was started with.
struct Captures {
  struct Run {
    int fps;
    std::string bitrate, encoder;
    bool standby = false;
  };
  std::mutex mu;
  std::map<int, Run> running;
  std::vector<Run> started;
  std::set<std::string> failing;  // encoders whose capture fails at once
  int next = 0;

  std::size_t Running() {
    std::lock_guard lock(mu);
    return running.size();
  }
  std::size_t Started() {
    std::lock_guard lock(mu);
    return started.size();
  }
  // The captures running now with these settings.
  std::size_t RunningAt(int fps, const std::string& bitrate) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [&](auto& r) {
      return r.second.fps == fps && r.second.bitrate == bitrate;
    }));
  }
  std::vector<std::string> Encoders() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : started) out.push_back(r.encoder);
    return out;
  }

  // Writes a unit every few milliseconds until cancelled, like an encoder at a high rate.
  Error operator()(const ContextPtr& ctx, int fps, const std::string& bitrate,
                   const std::string& encoder, const capture::Sink& sink, bool standby = false) {
    int id;
    {
      std::lock_guard lock(mu);
      started.push_back({fps, bitrate, encoder, standby});
      if (failing.count(encoder)) return Error("ffmpeg terminato (1): encoder non disponibile");
      id = next++;
      running[id] = {fps, bitrate, encoder, standby};
    }
    bool key = true;
    while (!ctx->WaitFor(2ms)) {
      capture::AccessUnit u;
      u.Data.assign(2048, 0);
      u.IsKeyFrame = std::exchange(key, false);
      sink(std::move(u));
    }
    std::lock_guard lock(mu);
    running.erase(id);
    return {};
  }
};

// The tests' own X server: the input of control messages lands there.
class Xvfb : public tessaran::testx::Xvfb {
 public:
  Xvfb() : tessaran::testx::Xvfb("640x480x24") {}
  const std::string& Name() const { return Display(); }
};

class Session : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    if (!xvfb_->Name().empty()) setenv("DISPLAY", xvfb_->Name().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    local_ = signaling::NewLocalServer("/nonexistent", "123456789", false, "libx264", 1, 1, 30);
    server_ = std::make_unique<signaling::HTTPServer>("127.0.0.1:0", local_);
    ASSERT_FALSE(server_->ListenAndServe());
    port_ = server_->Port();
  }
  void TearDown() override {
    stopAgent();
    server_.reset();
  }

  void startAgent(const std::string& pin = "") {
    Options o;
    TestHooks h;
    o.SignalingURL = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
    o.Code = "123456789";
    o.PIN = pin;
    o.FPS = 30;
    o.Bitrate = "8M";
    o.Encoder = "libx264";
    h.Time.ReconnectDelay = 200ms;
    h.Time.StandbyDelay = 100ms;
    h.NewPeer = [this](const std::string& sdp, PeerEvents ev) {
      PeerAnswer a;
      if (sdp == "refuse") {
        a.Err = Error("SDP dell'offerta non valido");
        return a;
      }
      auto p = std::make_shared<StandInPeer>();
      p->events = std::move(ev);
      a.Conn = p;
      a.Track = p->track;
      a.AnswerSDP = "answer to " + sdp;
      std::lock_guard lock(peersMu_);
      peers_.push_back(p);
      return a;
    };
    h.Capture = [this](const ContextPtr& ctx, int fps, const std::string& bitrate,
                       const std::string& encoder, const capture::Sink& sink, int, bool standby) {
      return captures_(ctx, fps, bitrate, encoder, sink, standby);
    };
    h.NoStandby = !standby_;
    ctx_ = Context::WithCancel(Context::Background());
    agent_ = NewHostAgent(o, h);
    run_ = std::thread([this] { agent_->Run(ctx_); });
    ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
  }
  void stopAgent() {
    if (!run_.joinable()) return;
    ctx_->Cancel();
    run_.join();
    agent_.reset();  // joins the capture threads
  }

  // A viewer in the host's room.
  void join(WSTestClient& viewer) {
    ASSERT_TRUE(viewer.Connect(port_, "/ws?code=123456789&role=viewer"));
    auto first = viewer.Read(Scaled(20s));
    if (first == "{\"type\":\"host_offline\"}\n") first = viewer.Read(Scaled(20s));
    ASSERT_TRUE(first && first->find("\"peer\":\"host\"") != std::string::npos)
        << first.value_or("<none>");
  }
  // The next message to this viewer after the host's PIN challenge, if one comes first.
  std::optional<std::string> readPastChallenge(WSTestClient& viewer) {
    auto m = viewer.Read(Scaled(20s));
    if (m && m->find("auth_challenge") != std::string::npos) m = viewer.Read(Scaled(20s));
    return m;
  }
  // Sends an offer and waits for its answer: the new session is the newest stand-in.
  std::shared_ptr<StandInPeer> offer(WSTestClient& viewer, const std::string& sdp = "v=0") {
    viewer.Send(R"({"type":"offer","sdp":")" + sdp + "\"}");
    auto answer = viewer.Read(Scaled(20s));
    EXPECT_EQ(answer, "{\"type\":\"answer\",\"sdp\":\"answer to " + sdp + "\"}\n");
    std::lock_guard lock(peersMu_);
    return peers_.empty() ? nullptr : peers_.back();
  }

  // Exactly one capture runs, and it writes to this track only.
  void expectOnlyCaptureOf(StandInPeer& current, const std::vector<StandInPeer*>& others) {
    ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s))
        << captures_.Running() << " captures";
    std::vector<int> before;
    for (auto* o : others) before.push_back(o->track->samples);
    const int mine = current.track->samples;
    ASSERT_TRUE(WaitUntil([&] { return current.track->samples >= mine + 5; }, 20s));
    for (std::size_t i = 0; i < others.size(); i++) {
      EXPECT_EQ(others[i]->track->samples, before[i]) << "session " << i;
    }
    EXPECT_EQ(captures_.Running(), 1u);
  }
  bool noCapture() {
    return WaitUntil([&] { return captures_.Running() == 0; }, 20s);
  }

  static Xvfb* xvfb_;
  bool standby_ = false;  // most tests count captures: no standby encoder beside them
  LogCapture logs_;
  Captures captures_;
  std::shared_ptr<signaling::LocalServer> local_;
  std::unique_ptr<signaling::HTTPServer> server_;
  std::uint16_t port_ = 0;
  ContextPtr ctx_;
  std::shared_ptr<HostAgent> agent_;
  std::thread run_;
  std::mutex peersMu_;
  std::vector<std::shared_ptr<StandInPeer>> peers_;
};
Xvfb* Session::xvfb_ = nullptr;

// The reports of a replaced connection come after the new session exists: none of them starts,
// stops or restarts a capture; only the current session's capture runs.
TEST_F(Session, LateReportsOfAReplacedConnectionLeaveOnlyTheCurrentCapture) {
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto a = offer(viewer, "A");
  ASSERT_TRUE(a);
  auto aControl = a->Channel("control");  // A's capture starts with its first channel
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));
  auto a2 = offer(viewer, "A2");  // replaces A before anything started
  ASSERT_TRUE(a2 && a2 != a);
  EXPECT_TRUE(a->closed);
  ASSERT_TRUE(noCapture());
  auto b = offer(viewer, "B");
  ASSERT_TRUE(b && b != a2);

  a2->State("connected");                                       // late "connected"
  a2->Channel("extra");                                         // late data channel
  aControl->Deliver(R"({"type":"quality","preset":"light"})");  // late quality change
  b->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return b->track->samples > 0; }, 20s));
  a->State("closed");  // late "closed" once B captures
  a2->State("closed");
  a2->State("failed");
  expectOnlyCaptureOf(*b, {a.get(), a2.get()});
  {
    std::lock_guard lock(captures_.mu);
    ASSERT_EQ(captures_.started.size(), 2u);  // A's, then B's with B's settings
    EXPECT_EQ(captures_.started.back().fps, 30);
    EXPECT_EQ(captures_.started.back().bitrate, "8M");
  }

  // B's own reports still act: a "quality" restarts, "failed" stops.
  auto bControl = b->Channel("control");
  bControl->Deliver(R"({"type":"quality","preset":"light"})");
  ASSERT_TRUE(logs_.WaitFor("[capture] Cambio qualità live richiesto: light (30 fps, 3M)"));
  // The line comes before the new capture starts; the old one runs until it takes over.
  ASSERT_TRUE(WaitUntil([&] { return captures_.Started() == 3; }, 20s));
  expectOnlyCaptureOf(*b, {a.get()});
  b->State("failed");
  EXPECT_TRUE(noCapture());
}

// Late reports racing the end of the session, many times over: once "bye" has been handled no
// capture is left running, whatever the order in which the threads met.
TEST_F(Session, ReportsRacingTheEndOfTheSessionLeaveNoCapture) {
  startAgent();
  WSTestClient viewer;
  join(viewer);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto p = offer(viewer);
    ASSERT_TRUE(p);
    auto control = p->Channel("control");
    std::atomic<bool> stop{false};
    std::thread late([&] {
      int i = 0;
      while (!stop) {
        switch (i++ % 3) {
          case 0:
            p->State("connected");
            break;
          case 1:
            p->Channel("late");
            break;
          default:
            control->Deliver(R"({"type":"quality","preset":"ultra"})");
        }
      }
    });
    viewer.Send(R"({"type":"bye"})");
    ASSERT_TRUE(logs_.WaitFor("Sessione remota chiusa dal viewer", round + 1));
    stop = true;
    late.join();
    ASSERT_TRUE(noCapture()) << captures_.Running() << " captures left";
  }
}

// Every way a session ends stops its capture.
TEST_F(Session, EveryEndOfASessionStopsItsCapture) {
  struct Case {
    const char* name;
    std::function<void(Session&, WSTestClient&)> end;
  };
  const std::vector<Case> cases = {
      {"bye", [](Session&, WSTestClient& v) { v.Send(R"({"type":"bye"})"); }},
      {"peer_left", [](Session&, WSTestClient& v) { v.Abort(); }},
      {"new offer", [](Session& s, WSTestClient& v) { s.offer(v, "again"); }},
      {"agent stopped", [](Session& s, WSTestClient&) { s.stopAgent(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!server_) SetUp();
    startAgent();
    WSTestClient viewer;
    join(viewer);
    auto p = offer(viewer);
    ASSERT_TRUE(p);
    p->State("connected");
    ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));
    c.end(*this, viewer);
    EXPECT_TRUE(noCapture());
    EXPECT_TRUE(WaitUntil([&] { return p->closed.load(); }, 20s));
    stopAgent();
  }
}

// A peer-to-peer session needs the relay no more: it stays up while the host registers again,
// and the viewer's return leaves it alone. What was still being negotiated ends with the
// connection. An ICE failure is told to the viewer on signalling.
TEST_F(Session, ARunningSessionOutlivesTheSignallingConnection) {
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));

  const std::uint16_t port = port_;
  server_.reset();
  ASSERT_TRUE(
      logs_.WaitFor("[host] Sessione P2P attiva: resta aperta mentre il signaling si "
                    "riconnette"));
  local_ = signaling::NewLocalServer("/nonexistent", "123456789", false, "libx264", 1, 1, 30);
  server_ = std::make_unique<signaling::HTTPServer>("127.0.0.1:" + std::to_string(port), local_);
  ASSERT_FALSE(server_->ListenAndServe());
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling", 2));
  WSTestClient back;
  join(back);
  ASSERT_TRUE(logs_.WaitFor("[host] Viewer di nuovo sul signaling: la sessione P2P prosegue"));
  EXPECT_FALSE(p->closed);
  expectOnlyCaptureOf(*p, {});

  // Told at once, with the cause, while signalling is up.
  p->events.onIceFailed("no_turn");
  auto failed = back.Read(Scaled(20s));
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, ::testing::StartsWith("{\"type\":\"ice_failed\",\"reason\":\""));
  EXPECT_THAT(*failed, ::testing::HasSubstr("\"cause\":\"no_turn\"}"));

  // A new offer of the admitted viewer (a new connection after a network change) is a new
  // session; one that never connected ends with the signalling connection.
  auto p2 = offer(back, "again");
  ASSERT_TRUE(p2);
  EXPECT_TRUE(WaitUntil([&] { return p->closed.load(); }, 20s));
  server_.reset();
  EXPECT_TRUE(WaitUntil([&] { return p2->closed.load(); }, 20s));
  EXPECT_TRUE(noCapture());
}

// The capture itself: one start for "connected" and the first channel together, one fallback
// to x264 with its log line, the first-frame line once per start, and quality restarts.
TEST_F(Session, CaptureStartsOnceFallsBackToX264AndRestartsWithPresets) {
  captures_.failing = {"libx264"};
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  auto control = p->Channel("control");
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));
  EXPECT_THAT(captures_.Encoders(), ElementsAre("libx264", "x264"));
  EXPECT_EQ(logs_.Count("[capture] Errore pipeline (libx264), provo fallback x264: ffmpeg "
                        "terminato (1): encoder non disponibile"),
            1);
  ASSERT_TRUE(logs_.WaitFor("[capture] Primo frame inviato su WebRTC (keyframe=true, 2 KB)"));

  struct Row {
    const char* preset;
    int fps;
    const char* bitrate;
  };
  int starts = 2;
  // A preset is the ladder's ceiling, where a new capture starts; "auto", the empty name and
  // any other name go back to the host's own setting (30 fps, 8M here).
  for (const Row& r : {Row{"light", 30, "3M"}, Row{"balanced", 60, "8M"}, Row{"ultra", 60, "14M"},
                       Row{"ULTRA", 30, "8M"}, Row{"", 30, "8M"}, Row{"auto", 30, "8M"}}) {
    SCOPED_TRACE(r.preset);
    control->Deliver(fmt::format(R"({{"type":"quality","preset":"{}"}})", r.preset));
    starts += 2;  // the configured encoder fails again, then x264
    ASSERT_TRUE(WaitUntil([&] { return captures_.Encoders().size() == std::size_t(starts); }, 20s));
    // One first-frame line per start, also when the first attempt failed.
    ASSERT_TRUE(logs_.WaitFor("[capture] Primo frame inviato su WebRTC", starts / 2));
    std::lock_guard lock(captures_.mu);
    EXPECT_EQ(captures_.started.back().fps, r.fps);
    EXPECT_EQ(captures_.started.back().bitrate, r.bitrate);
    EXPECT_EQ(captures_.started.back().encoder, "x264");
  }
  expectOnlyCaptureOf(*p, {});
  EXPECT_EQ(logs_.Count("[capture] Primo frame inviato su WebRTC"), 7);
  EXPECT_EQ(logs_.Count("[capture] Errore pipeline"), 7);

  // Stopped while the fallback runs: no further line.
  p->State("failed");
  EXPECT_TRUE(noCapture());
  EXPECT_EQ(logs_.Count("[capture] Errore pipeline"), 7);
}

// The viewer's keyframe requests restart the encoder once, however many arrive while the fresh
// picture is on its way, and the replaced encoder keeps the picture until then. A connection
// that is interrupted keeps its capture and gets a keyframe when it is back; one that failed
// and comes back gets a new capture, which opens with a keyframe.
TEST_F(Session, KeyFrameRequestsRestartTheEncoderOnceAndAReturningConnectionGetsItsPicture) {
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));
  const std::string restarted = "[capture] Keyframe richiesto dal viewer: riavvio del codificatore";
  auto starts = [&] {
    std::lock_guard lock(captures_.mu);
    return captures_.started.size();
  };
  // Requests right after the first picture wait a little; then one restarts the encoder, and
  // those that follow while its picture is on its way (or just out) add nothing.
  ASSERT_TRUE(WaitUntil(
      [&] {
        p->events.onKeyFrameRequest();
        return logs_.Count(restarted) == 1;
      },
      20s));
  for (int i = 0; i < 5; i++) p->events.onKeyFrameRequest();
  ASSERT_TRUE(WaitUntil([&] { return starts() == 2; }, 20s));
  expectOnlyCaptureOf(*p, {});
  EXPECT_EQ(logs_.Count(restarted), 1);
  EXPECT_EQ(starts(), 2u);

  // Interrupted (ICE looks for the path again, or the viewer restarts it on this connection):
  // the capture goes on, and once the path is back the viewer gets a fresh picture from it.
  p->State("disconnected");
  expectOnlyCaptureOf(*p, {});
  ASSERT_TRUE(WaitUntil(
      [&] {
        p->State("disconnected");
        p->State("connected");
        return logs_.Count(restarted) == 2;
      },
      20s));
  ASSERT_TRUE(WaitUntil([&] { return starts() == 3; }, 20s));
  expectOnlyCaptureOf(*p, {});

  p->State("failed");
  EXPECT_TRUE(noCapture());
  p->events.onKeyFrameRequest();  // nothing runs that a keyframe could come from
  EXPECT_EQ(logs_.Count(restarted), 2);
  p->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return starts() == 4; }, 20s));
  expectOnlyCaptureOf(*p, {});
}

// Beside the running capture a standby encoder waits, held after its first picture. A keyframe
// request hands the track to it at once, without starting a capture at that moment; once it
// has taken over, the next standby starts. A new setting replaces the standby with one of that
// setting, and the end of the session stops them all.
TEST_F(Session, KeyFrameRequestsAreServedByTheStandbyEncoderWithoutAStart) {
  standby_ = true;
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  auto control = p->Channel("control");
  // The capture and its standby, both with the host's setting.
  const std::size_t oneAndStandby = 2;
  ASSERT_TRUE(WaitUntil([&] { return captures_.RunningAt(30, "8M") == oneAndStandby; }, 20s));
  ASSERT_TRUE(logs_.WaitFor("[capture] Codificatore di riserva pronto in "));
  EXPECT_EQ(captures_.Started(), 2u);
  {
    std::lock_guard lock(captures_.mu);
    EXPECT_TRUE(captures_.started.back().standby);
  }

  const std::string fromStandby =
      "[capture] Keyframe richiesto dal viewer: codificatore di riserva";
  const std::size_t startsBefore = captures_.Started();
  ASSERT_TRUE(WaitUntil(
      [&] {
        p->events.onKeyFrameRequest();
        return logs_.Count(fromStandby) == 1;
      },
      20s));
  // Nothing was started to answer it: the held picture went out (a new standby starts only
  // after the switch).
  ASSERT_TRUE(logs_.WaitFor("[capture] Nuovo codificatore pronto in ", 2));
  EXPECT_EQ(captures_.Started(), startsBefore);
  EXPECT_EQ(logs_.Count("[capture] Keyframe richiesto dal viewer: riavvio del codificatore"), 0);
  // The replaced capture stops, the released one writes, and a new standby waits beside it.
  ASSERT_TRUE(WaitUntil([&] { return captures_.Started() == startsBefore + 1; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return captures_.RunningAt(30, "8M") == oneAndStandby; }, 20s));
  ASSERT_TRUE(logs_.WaitFor("[capture] Codificatore di riserva pronto in ", 2));
  const int samples = p->track->samples;
  ASSERT_TRUE(WaitUntil([&] { return p->track->samples >= samples + 5; }, 20s));

  // Another setting: the standby of the old one goes, one for the new setting comes.
  control->Deliver(R"({"type":"quality","preset":"light"})");
  ASSERT_TRUE(WaitUntil([&] { return captures_.RunningAt(30, "3M") == oneAndStandby; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 2; }, 20s));

  // A lost connection leaves no capture, standby or not; nor does the agent's end, with one
  // held (its capture thread is joined).
  p->State("failed");
  EXPECT_TRUE(noCapture());
  p->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return captures_.RunningAt(30, "3M") == oneAndStandby; }, 20s));
  stopAgent();
  EXPECT_EQ(captures_.Running(), 0u);
  EXPECT_EQ(logs_.Count("[capture] Codificatore di riserva terminato"), 0);
}

// The viewer's statistics reach the rate ladder: a round trip that grows by a queue's worth
// brings a new capture at a lower bit rate, logged with its reason.
TEST_F(Session, ViewerStatisticsShowingAQueueLowerTheBitRate) {
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  auto control = p->Channel("control");
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));
  const auto start = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A clean link first, then a standing queue of half a second.
        const int rtt = Clock::now() - start < Scaled(1500ms) ? 20 : 520;
        control->Deliver(fmt::format(
            R"({{"type":"viewer_stats","rttMs":{},"jitterMs":2,"lossPct":0,"kbps":5000}})", rtt));
        return logs_.Count("[capture] Qualità automatica: rete congestionata (30 fps, 4250k)") == 1;
      },
      20s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(captures_.mu);
        return captures_.started.size() == 2 && captures_.started.back().bitrate == "4250k";
      },
      20s));
  expectOnlyCaptureOf(*p, {});
}

// Control messages reach the input below the browser: key presses and releases, and what the
// viewer held down is let go when the session ends.
TEST_F(Session, ControlMessagesPressAndReleaseKeysAndTheEndReleasesTheRest) {
  ASSERT_NE(xvfb_->Name(), "") << xvfb_->Error();
  XState x(xvfb_->Name());
  ASSERT_TRUE(x.Ok());
  startAgent();
  WSTestClient viewer;
  join(viewer);
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  auto ch = p->Channel("control");

  ch->Deliver(R"({"type":"key_down","code":"KeyA"})");
  EXPECT_TRUE(WaitUntil([&] { return x.KeyHeld("a"); }, 10s));
  ch->Deliver(R"({"type":"key_up","code":"KeyA"})");
  EXPECT_TRUE(WaitUntil([&] { return !x.KeyHeld("a"); }, 10s));
  // Other spellings and types are not key presses.
  ch->Deliver(R"({"type":"KEY_DOWN","code":"KeyB"})");
  ch->Deliver(R"({"type":"key_down","code":"KeyB","x":"wrong kind"})");
  ch->Deliver(R"({"type":"key_down","code":"ShiftLeft"})");
  ch->Deliver(R"({"type":"mouse_down","button":2,"x":0.5,"y":0.5})");
  ASSERT_TRUE(WaitUntil([&] { return x.KeyHeld("Shift_L") && x.ButtonHeld(3); }, 10s));
  EXPECT_FALSE(x.KeyHeld("b"));

  viewer.Send(R"({"type":"bye"})");
  EXPECT_TRUE(WaitUntil([&] { return !x.KeyHeld("Shift_L"); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !x.ButtonHeld(3); }, 10s));

  // The ended session's channel presses nothing, even when its stack still delivers: a key
  // pressed now would stay down. A press made after it on the same input connection shows that
  // the input had its turn.
  ch->Deliver(R"({"type":"key_down","code":"KeyC"})");
  input::SendKey("KeyD", true);
  ASSERT_TRUE(WaitUntil([&] { return x.KeyHeld("d"); }, 10s));
  EXPECT_FALSE(x.KeyHeld("c"));
  input::ReleaseAll();
  EXPECT_TRUE(WaitUntil([&] { return !x.KeyHeld("d"); }, 10s));
}

// The viewer's peer connection or control channel goes while signalling stays up: whatever it
// held down is let go at once, not when the session ends; a late report of a replaced
// connection leaves the current viewer's keys alone.
TEST_F(Session, InputIsReleasedWhenThePeerConnectionOrTheChannelGoes) {
  ASSERT_NE(xvfb_->Name(), "") << xvfb_->Error();
  XState x(xvfb_->Name());
  ASSERT_TRUE(x.Ok());
  startAgent();
  WSTestClient viewer;
  join(viewer);
  struct Case {
    const char* name;
    std::function<void(StandInPeer&, StandInChannel&)> end;
  };
  const std::vector<Case> cases = {
      {"disconnected", [](StandInPeer& p, StandInChannel&) { p.State("disconnected"); }},
      {"failed", [](StandInPeer& p, StandInChannel&) { p.State("failed"); }},
      {"closed", [](StandInPeer& p, StandInChannel&) { p.State("closed"); }},
      {"channel closed", [](StandInPeer&, StandInChannel& ch) { ch.Close(); }},
  };
  std::shared_ptr<StandInPeer> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = offer(viewer, c.name);
    ASSERT_TRUE(p);
    p->State("connected");
    auto ch = p->Channel("control");
    ch->Deliver(R"({"type":"key_down","code":"ControlLeft"})");
    ch->Deliver(R"({"type":"key_down","code":"ShiftLeft"})");
    ch->Deliver(R"({"type":"mouse_down","button":0,"x":0.5,"y":0.5})");
    ASSERT_TRUE(WaitUntil(
        [&] { return x.KeyHeld("Control_L") && x.KeyHeld("Shift_L") && x.ButtonHeld(1); }, 10s));
    if (previous) {
      previous->State("failed");  // a replaced connection's late report
      previous->State("closed");
      EXPECT_TRUE(x.KeyHeld("Control_L") && x.ButtonHeld(1));
    }
    c.end(*p, *ch);
    EXPECT_TRUE(WaitUntil(
        [&] { return !x.KeyHeld("Control_L") && !x.KeyHeld("Shift_L") && !x.ButtonHeld(1); }, 10s));
    EXPECT_FALSE(p->closed);  // only the input: the session itself stays
    previous = p;
  }
}

// Admission belongs to the viewer that gave the PIN: a viewer that replaces it must give its own.
TEST_F(Session, AReplacingViewerNeedsItsOwnPIN) {
  startAgent("1234");
  WSTestClient a;
  join(a);
  a.Send(R"({"type":"auth","pin":"1234"})");
  auto ok = readPastChallenge(a);
  ASSERT_TRUE(ok && ok->find("auth_ok") != std::string::npos) << ok.value_or("<none>");

  WSTestClient b;  // waits beside A: the host hears a pending "peer_joined"
  join(b);
  ASSERT_TRUE(logs_.WaitFor("in attesa di autenticazione: la sessione in corso continua"));
  b.Send(R"({"type":"offer","sdp":"v=0"})");
  auto refused = readPastChallenge(b);
  EXPECT_EQ(refused,
            "{\"type\":\"auth_fail\",\"reason\":\"Autenticazione richiesta\",\"pending\":true}\n");
  std::lock_guard lock(peersMu_);
  EXPECT_TRUE(peers_.empty());
}

// The admitted viewer's network changed: its ICE restarts are answered on the running
// connection, with no new PIN and the same capture, a few a minute; a waiting viewer's offer is
// no restart of anything, and a new connection of the admitted viewer is a new session.
TEST_F(Session, ICERestartsAreAnsweredInPlaceAFewTimesAMinute) {
  startAgent("1234");
  WSTestClient viewer;
  join(viewer);
  viewer.Send(R"({"type":"auth","pin":"1234"})");
  auto ok = readPastChallenge(viewer);
  ASSERT_TRUE(ok && ok->find("auth_ok") != std::string::npos) << ok.value_or("<none>");
  auto p = offer(viewer);
  ASSERT_TRUE(p);
  p->State("connected");
  ASSERT_TRUE(WaitUntil([&] { return captures_.Running() == 1; }, 20s));

  const std::string inPlace = "Riavvio ICE del viewer: nuova risposta sulla stessa connessione";
  for (int i = 0; i < 5; i++) {
    p->State("disconnected");
    const std::string sdp = fmt::format("restart {}", i);
    viewer.Send(R"({"type":"offer","sdp":")" + sdp + "\"}");
    EXPECT_EQ(viewer.Read(Scaled(20s)),
              "{\"type\":\"answer\",\"sdp\":\"answer again to " + sdp + "\"}\n");
    p->State("connected");
  }
  EXPECT_EQ(logs_.Count(inPlace), 5);
  expectOnlyCaptureOf(*p, {});
  EXPECT_FALSE(p->closed);
  {
    std::lock_guard lock(captures_.mu);
    EXPECT_EQ(captures_.started.size(), 1u) << "the capture went on";
  }

  // One more within the minute is dropped.
  viewer.Send(R"({"type":"offer","sdp":"restart 5"})");
  ASSERT_TRUE(logs_.WaitFor("[host] Riavvio ICE ignorato"));

  // A viewer waiting beside the admitted one has no connection to restart.
  WSTestClient other;
  join(other);
  ASSERT_TRUE(logs_.WaitFor("in attesa di autenticazione: la sessione in corso continua"));
  other.Send(R"({"type":"offer","sdp":"restart 6"})");
  auto refused = readPastChallenge(other);
  EXPECT_EQ(refused,
            "{\"type\":\"auth_fail\",\"reason\":\"Autenticazione richiesta\",\"pending\":true}\n");

  // A new peer connection of the admitted viewer: a new session, as before; nothing was sent
  // for the dropped restart.
  auto q = offer(viewer, "v=1");
  ASSERT_TRUE(q);
  EXPECT_NE(q, p);
  EXPECT_TRUE(p->closed);
  EXPECT_EQ(logs_.Count(inPlace), 5);
}

}  // namespace
}  // namespace tessaran::webrtcagent
