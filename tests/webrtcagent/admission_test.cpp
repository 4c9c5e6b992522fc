// Admission of viewers against a relay played by the test: the PIN proof and the certificate it
// binds, wrong PINs counted per address, a newcomer that waits while the current viewer goes on
// (in both orders of the messages), and the person at the PC who sees the session, ends it and,
// with -ask, lets a viewer in or not (the notice found and clicked on the test's X server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core.h"
#include "log_capture.h"
#include "notice.h"
#include "pin_proof.h"
#include "protocol.h"
#include "scripted_service.h"
#include "test_time.h"
#include "webrtcagent.h"
#include "x_notice.h"
#include "xvfb.h"

namespace tessaran::webrtcagent {
namespace {

using namespace std::chrono_literals;
using logtest::LogCapture;
using ::testing::HasSubstr;
using testtime::Scaled;
using testtime::WaitUntil;
using WS = scripted::websocket::stream<scripted::beast::tcp_stream>;

std::string fingerprint(char c) {
  std::string s = "sha-256 ";
  for (int i = 0; i < 32; i++) s += std::string(i ? ":" : "") + c + c;
  return s;
}

// The proof of a viewer that knows pin, computed apart from the host's code.
TEST(PINProof, MatchesTheAgreedFormat) {
  const std::string fp = fingerprint('A').substr(0, 8) + [] {
    std::string s;
    for (int i = 0; i < 32; i++) s += i ? ":AB" : "AB";
    return s;
  }();
  EXPECT_EQ(PINProof("1234", "bm9uY2U=", fp), "7B7ORnuSUNdJO74pwuFk93oTUvukZvalSWvdcb+wMbo=");
  EXPECT_EQ(PINProof("p\xc3\xa8r\xc3\xb2", "bm9uY2U=", fp),
            "Kd+tZxJiP8pHSY17nlZidBg4DXjCkn53rrJmGXX/F/w=");
  EXPECT_TRUE(ValidFingerprint(fp));
  EXPECT_FALSE(ValidFingerprint("sha-1 " + fp.substr(8)));
  EXPECT_FALSE(ValidFingerprint(fp.substr(0, fp.size() - 1)));

  const std::string sdp = "v=0\r\na=fingerprint:SHA-256 " + fp.substr(8) +
                          "\r\nm=video 9\r\na=fingerprint:sha-256 " + fp.substr(8) + "\r\n";
  EXPECT_TRUE(OfferCarriesFingerprint(sdp, fp));
  EXPECT_FALSE(OfferCarriesFingerprint(sdp + "a=fingerprint:" + fingerprint('B') + "\r\n", fp));
  EXPECT_FALSE(OfferCarriesFingerprint("v=0\r\n", fp));
}

// A peer connection that only remembers whether the agent closed it.
struct StandInPeer : PeerConnection {
  Error AddIceCandidate(const CandidateInit&) override { return {}; }
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
};

struct NullTrack : VideoTrack {
  Error WriteSample(const std::uint8_t*, std::size_t, std::chrono::nanoseconds) override {
    return {};
  }
};

class Admission : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    xvfb_ = new testx::Xvfb("800x600x24");
    if (!xvfb_->Display().empty()) setenv("DISPLAY", xvfb_->Display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void TearDown() override { stop(); }

  void start(const std::string& pin, bool ask = false) {
    Options o;
    TestHooks h;
    o.SignalingURL = "ws://127.0.0.1:" + std::to_string(relay_.Port()) + "/ws";
    o.Code = "123456789";
    o.PIN = pin;
    o.FPS = 30;
    o.Bitrate = "8M";
    o.Encoder = "libx264";
    o.Ask = ask;
    h.Time.KeepAlive = 600s;  // no pings among the answers
    h.Time.PINLockBase = 60s;
    h.Time.PINLockMax = 60s;
    h.Time.AskTimeout = 1s;
    h.NewPeer = [this](const std::string& sdp, PeerEvents) {
      PeerAnswer a;
      auto p = std::make_shared<StandInPeer>();
      a.Conn = p;
      a.Track = std::make_shared<NullTrack>();
      a.AnswerSDP = "answer";
      std::lock_guard lock(mu_);
      peers_.push_back(p);
      offers_.push_back(sdp);
      return a;
    };
    h.Capture = [](const ContextPtr& ctx, int, const std::string&, const std::string&,
                   const capture::Sink&, int, bool) {
      while (!ctx->WaitFor(1s)) {
      }
      return Error();
    };
    ctx_ = Context::WithCancel(Context::Background());
    agent_ = NewHostAgent(o, h);
    run_ = std::thread([this] { agent_->Run(ctx_); });
    ws_ = relay_.Accept(nullptr);
    ASSERT_TRUE(ws_);
  }
  void stop() {
    if (!run_.joinable()) return;
    ctx_->Cancel();
    run_.join();
    agent_.reset();
  }

  // The relay passes a message to the host.
  void send(const std::string& json) { relay_.Send(*ws_, json); }
  // The host's next message to the relay.
  protocol::SignalMessage next(Clock::duration limit = 20s) {
    protocol::SignalMessage m;
    auto text = relay_.Read(*ws_, limit);
    if (!text) {
      m.Type = "<none>";
    } else if (protocol::Decode(*text, m)) {
      m.Type = "<undecodable>";
    }
    return m;
  }
  // The challenge that follows an arrival or a refusal.
  std::string challenge(bool pending = false) {
    auto m = next();
    EXPECT_EQ(m.Type, "auth_challenge");
    EXPECT_EQ(m.Pending, pending);
    EXPECT_FALSE(m.Nonce.empty());
    return m.Nonce;
  }
  void expectFail(const std::string& reason, bool pending = false) {
    auto m = next();
    EXPECT_EQ(m.Type, "auth_fail");
    EXPECT_EQ(m.Reason, reason);
    EXPECT_EQ(m.Pending, pending);
  }
  void expectOK(bool pending = false) {
    auto m = next();
    EXPECT_EQ(m.Type, "auth_ok") << m.Reason;
    EXPECT_EQ(m.Pending, pending);
  }
  static std::string proof(const std::string& pin, const std::string& nonce, const std::string& fp,
                           bool pending = false) {
    return fmt::format(R"({{"type":"auth","proof":"{}","fingerprint":"{}"{}}})",
                       PINProof(pin, nonce, fp), fp, pending ? R"(,"pending":true)" : "");
  }
  static std::string offer(const std::string& fp) {
    return R"({"type":"offer","sdp":"v=0\r\na=fingerprint:)" + fp + R"(\r\n"})";
  }
  std::shared_ptr<StandInPeer> answered() {
    auto m = next();
    EXPECT_EQ(m.Type, "answer") << m.Reason;
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }
  std::size_t sessions() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  static testx::Xvfb* xvfb_;
  LogCapture logs_;
  ScriptedService relay_;
  std::unique_ptr<WS> ws_;
  ContextPtr ctx_;
  std::shared_ptr<HostAgent> agent_;
  std::thread run_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StandInPeer>> peers_;
  std::vector<std::string> offers_;
};
testx::Xvfb* Admission::xvfb_ = nullptr;

// The proof admits once: its nonce cannot be used again, and only an offer with the proven
// certificate is taken. No PIN at all is not a wrong PIN; the PIN itself (older viewers) works.
TEST_F(Admission, TheProofAdmitsOnceAndOnlyForItsCertificate) {
  start("1234");
  const std::string fpA = fingerprint('A'), fpB = fingerprint('B');
  send(R"({"type":"peer_joined","peer":"viewer","addr":"192.0.2.10"})");
  std::string nonce = challenge();
  send(proof("1234", nonce, fpA));
  expectOK();
  send(proof("1234", nonce, fpA));  // replayed
  expectFail("Autenticazione richiesta");
  nonce = challenge();

  send(offer(fpB));  // not the proven certificate: refused, and the admission is gone
  expectFail("Autenticazione richiesta");
  nonce = challenge();
  send(offer(fpA));
  expectFail("Autenticazione richiesta");
  challenge();
  EXPECT_EQ(sessions(), 0u);

  // Proof again, and the offer of that certificate (letter case aside) is answered.
  send(R"({"type":"auth","pin":""})");
  expectFail("Autenticazione richiesta");
  nonce = challenge();
  send(proof("1234", nonce, fpA));
  expectOK();
  std::string lower = fpA;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  send(offer(lower));
  ASSERT_TRUE(answered());

  // Wrong proofs count; empty ones do not.
  EXPECT_EQ(logs_.Count("PIN errato"), 0);
  send(R"({"type":"auth"})");
  expectFail("Autenticazione richiesta");
  nonce = challenge();
  send(proof("4321", nonce, fpA));
  expectFail("PIN non corretto");
  nonce = challenge();
  send(R"({"type":"auth","pin":"1234"})");
  expectOK();
  EXPECT_TRUE(
      logs_.WaitFor("[host] Tentativo di connessione rifiutato: PIN errato (viewer da "
                    "192.0.2.10)"));
  EXPECT_EQ(logs_.Count("PIN errato"), 1);
  EXPECT_THAT(logs_.All(), ::testing::Not(HasSubstr("1234")));
}

// A newcomer waits while the viewer with the session goes on: its wrong PINs lock only its own
// address, its messages never touch the session, and only its right PIN ends the old session,
// before it is told "auth_ok".
TEST_F(Admission, ANewcomerTakesOverOnlyWithThePIN) {
  start("1234");
  const std::string fpA = fingerprint('A'), fpN = fingerprint('C');
  send(R"({"type":"peer_joined","peer":"viewer","addr":"192.0.2.10"})");
  send(proof("1234", challenge(), fpA));
  expectOK();
  send(offer(fpA));
  auto session = answered();
  ASSERT_TRUE(session);

  send(R"({"type":"peer_joined","peer":"viewer","pending":true,"addr":"198.51.100.7"})");
  std::string nonce = challenge(true);
  EXPECT_TRUE(logs_.WaitFor("[host] Nuovo viewer da 198.51.100.7 in attesa di autenticazione"));
  for (int i = 0; i < 3; i++) {
    send(proof("0000", nonce, fpN, true));
    expectFail("PIN non corretto", true);
    nonce = challenge(true);
  }
  send(proof("1234", nonce, fpN, true));  // locked now, even with the right PIN
  expectFail("Troppi tentativi con PIN errato: riprova più tardi (tra 60 s)", true);
  nonce = challenge(true);
  send(offer(fpN).insert(1, R"("pending":true,)"));
  expectFail("Autenticazione richiesta", true);
  challenge(true);
  send(
      R"({"type":"ice","pending":true,"candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 9 typ host"}})");
  send(R"({"type":"bye","pending":true})");
  EXPECT_FALSE(session->closed);

  // The owner's address is not locked: the current viewer authenticates again.
  send(R"({"type":"auth","pin":"1234"})");
  expectOK();

  // A newer newcomer with the PIN takes over: the old session is closed when it hears "auth_ok".
  send(R"({"type":"peer_joined","peer":"viewer","pending":true,"addr":"198.51.100.8"})");
  nonce = challenge(true);
  EXPECT_FALSE(session->closed);
  send(proof("1234", nonce, fpN, true));
  expectOK(true);
  EXPECT_TRUE(session->closed);
  // The relay promotes it: its messages come without "pending" from now on.
  send(offer(fpN));
  auto taken = answered();
  ASSERT_TRUE(taken && taken != session);
  EXPECT_TRUE(logs_.WaitFor("[host] PC controllato da remoto: viewer da 198.51.100.8"));
}

// The other order: the current viewer's proof is still on its way when the newcomer arrives.
// The current viewer is admitted and starts its session; the newcomer still needs the PIN. When
// the current viewer leaves, the relay promotes the newcomer, which gets a fresh challenge.
TEST_F(Admission, TheCurrentViewersAuthInFlightWhileANewcomerJoins) {
  start("1234");
  const std::string fpA = fingerprint('A'), fpN = fingerprint('C');
  send(R"({"type":"peer_joined","peer":"viewer","addr":"192.0.2.10"})");
  const std::string nonceA = challenge();
  send(R"({"type":"peer_joined","peer":"viewer","pending":true,"addr":"198.51.100.7"})");
  send(proof("1234", nonceA, fpA));
  const std::string nonceN = challenge(true);
  expectOK();
  send(offer(fpA));
  auto session = answered();
  ASSERT_TRUE(session);
  send(R"({"type":"auth","pending":true})");  // no PIN typed: not a guess, nothing changes
  expectFail("Autenticazione richiesta", true);
  challenge(true);
  EXPECT_FALSE(session->closed);

  // The current viewer goes; the relay reports it and promotes the newcomer.
  send(R"({"type":"peer_left","peer":"viewer"})");
  send(R"({"type":"peer_joined","peer":"viewer","addr":"198.51.100.7"})");
  const std::string fresh = challenge();
  EXPECT_TRUE(WaitUntil([&] { return session->closed.load(); }, 10s));
  EXPECT_NE(fresh, nonceN);
  send(proof("1234", fresh, fpN));
  expectOK();
}

// The person at the PC sees who drives it, ends the session with one click, and with -ask lets
// a viewer in, refuses it, or lets the question time out.
TEST_F(Admission, ThePersonAtThePCSeesAllowsAndEndsTheSession) {
  ASSERT_FALSE(xvfb_->Display().empty()) << xvfb_->Error();
  XNotice x(xvfb_->Display());
  ASSERT_TRUE(x.Ok());
  start("", true);
  send(R"({"type":"peer_joined","peer":"viewer","addr":"203.0.113.5"})");
  send(R"({"type":"offer","sdp":"v=0"})");  // -ask: nothing before the click
  expectFail("Autenticazione richiesta");
  EXPECT_EQ(x.Shown(), "");

  send(R"({"type":"auth"})");
  ASSERT_TRUE(WaitUntil([&] { return x.Shown() == notice::kAskTitle; }, 10s)) << x.Shown();
  ASSERT_TRUE(x.Click(notice::kAllowButton));
  expectOK();
  EXPECT_TRUE(WaitUntil([&] { return x.Shown() == notice::kSessionTitle; }, 10s)) << x.Shown();
  EXPECT_TRUE(logs_.WaitFor("[host] PC controllato da remoto: viewer da 203.0.113.5"));
  send(R"({"type":"offer","sdp":"v=0"})");
  auto session = answered();
  ASSERT_TRUE(session);
  EXPECT_EQ(x.Shown(), notice::kSessionTitle);

  ASSERT_TRUE(x.Click(notice::kEndButton));
  auto bye = next();
  EXPECT_EQ(bye.Type, "bye");
  EXPECT_EQ(bye.Reason, "Sessione terminata dalla persona al PC");
  EXPECT_TRUE(session->closed);
  EXPECT_TRUE(WaitUntil([&] { return x.Shown().empty(); }, 10s)) << x.Shown();

  // Refused with a click, then by the time-out: each time the viewer hears why.
  send(R"({"type":"auth"})");
  ASSERT_TRUE(WaitUntil([&] { return x.Shown() == notice::kAskTitle; }, 10s));
  ASSERT_TRUE(x.Click(notice::kDenyButton));
  expectFail("La persona al PC ha rifiutato l'accesso");
  send(R"({"type":"auth"})");
  ASSERT_TRUE(WaitUntil([&] { return x.Shown() == notice::kAskTitle; }, 10s));
  expectFail("Nessuna risposta dalla persona al PC entro 1 s: accesso negato");
  EXPECT_TRUE(WaitUntil([&] { return x.Shown().empty(); }, 10s)) << x.Shown();
  send(R"({"type":"offer","sdp":"v=0"})");
  expectFail("Autenticazione richiesta");
  EXPECT_EQ(sessions(), 1u);

  // A viewer that leaves while asked withdraws the question.
  send(R"({"type":"auth"})");
  ASSERT_TRUE(WaitUntil([&] { return x.Shown() == notice::kAskTitle; }, 10s));
  send(R"({"type":"peer_left","peer":"viewer"})");
  EXPECT_TRUE(WaitUntil([&] { return x.Shown().empty(); }, 10s)) << x.Shown();
}

}  // namespace
}  // namespace tessaran::webrtcagent
