// An ICE restart on a running peer session: a second webrtcbin plays the browser (it offers a
// receive-only video and the "control" channel), both meet on 127.0.0.1, and the viewer's new
// offer with new ICE credentials is answered on the same session while the video goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "rtc_internal.h"
#include "rtc_peer.h"
#include "test_time.h"
#include "turn_tls_tunnel.h"

namespace tessaran::webrtcagent {
namespace {

using ::testing::HasSubstr;

IceSettings LoopbackOnly() {
  IceSettings ice;
  ice.localAddresses = {"127.0.0.1"};
  return ice;
}

std::string ReplaceAll(std::string text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

// The browser's side: a webrtcbin that offers, receives the video and counts its packets.
class Viewer {
 public:
  Viewer() {
    InitGStreamer();
    pipeline_ = gst_pipeline_new("viewer");
    webrtc_ = gst_element_factory_make("webrtcbin", "viewer-webrtc");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    ConfigureIce(webrtc_, LoopbackOnly(), tunnels_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer v) {
                       static_cast<Viewer*>(v)->OnPad(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer v) {
                       static_cast<Viewer*>(v)->OnCandidate(mline, c);
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=108,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &t);
    gst_caps_unref(caps);
    if (t != nullptr) gst_object_unref(t);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &ch);
    if (ch != nullptr) gst_object_unref(ch);
  }
  ~Viewer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // Where the viewer's candidates go (the host's session; none from now on with nullptr).
  void SendCandidatesTo(PeerSession* s) {
    std::lock_guard lock(mu_);
    host_ = s;
    if (s != nullptr) {
      for (auto& [mline, c] : early_) (void)s->AddRemoteCandidate(c, std::nullopt, mline);
    }
    early_.clear();
  }

  std::string CreateOffer() {
    PromiseWait p;
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p.Get());
    const GstStructure* reply = nullptr;
    if (p.Wait("offer", &reply) || reply == nullptr) return {};
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (offer == nullptr) return {};
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }

  Error Apply(GstWebRTCSDPType type, const std::string& sdp, bool local) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return Error("sdp");
    GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(type, msg);
    PromiseWait p;
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", d,
                          p.Get());
    gst_webrtc_session_description_free(d);
    return p.Wait(local ? "local" : "remote", nullptr);
  }

  void AddCandidate(const std::string& init) {
    rapidjson::Document doc;
    doc.Parse(init.c_str());
    if (!doc.IsObject() || !doc["candidate"].IsString()) return;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", doc["sdpMLineIndex"].GetUint(),
                          doc["candidate"].GetString());
  }

  // Waits until more than n video packets arrived; the count then.
  int WaitPackets(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testtime::Scaled(std::chrono::seconds(15)), [&] { return packets_ > n; });
    return packets_;
  }
  int Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  void OnPad(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo*, gpointer v) -> GstPadProbeReturn {
          auto* self = static_cast<Viewer*>(v);
          std::lock_guard lock(self->mu_);
          self->packets_++;
          self->cv_.notify_all();
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(in);
  }
  void OnCandidate(guint mline, const gchar* c) {
    std::lock_guard lock(mu_);
    if (host_ != nullptr) {
      (void)host_->AddRemoteCandidate(c, std::nullopt, mline);
    } else {
      early_.emplace_back(mline, c);
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<std::unique_ptr<TurnTlsTunnel>> tunnels_;  // none: no turns: server here
  std::mutex mu_;
  std::condition_variable cv_;
  PeerSession* host_ = nullptr;
  std::vector<std::pair<guint, std::string>> early_;
  int packets_ = 0;
};

TEST(IceRestart, NewCredentialsAreAnsweredOnTheSameSessionAndTheVideoGoesOn) {
  Viewer viewer;
  std::mutex mu;
  std::vector<std::string> states;
  std::shared_ptr<PeerSession> session;
  PeerSession::Callbacks cb;
  cb.onLocalCandidate = [&](const std::string& c) { viewer.AddCandidate(c); };
  cb.onConnectionState = [&](std::string_view s) {
    std::lock_guard lock(mu);
    states.emplace_back(s);
  };

  const std::string offer = viewer.CreateOffer();
  ASSERT_THAT(offer, HasSubstr("a=ice-ufrag:"));
  ASSERT_FALSE(viewer.Apply(GST_WEBRTC_SDP_TYPE_OFFER, offer, true));
  auto res = PeerSession::Answer(offer, LoopbackOnly(), cb);
  ASSERT_FALSE(res.err) << res.err.Text();
  session = res.session;
  viewer.SendCandidatesTo(session.get());
  struct Unlink {
    Viewer& v;
    PeerSession& s;
    ~Unlink() {
      v.SendCandidatesTo(nullptr);
      s.Close();
    }
  } unlink{viewer, *session};
  ASSERT_FALSE(viewer.Apply(GST_WEBRTC_SDP_TYPE_ANSWER, res.answerSDP, false));

  // The capture: one small access unit every 20 ms while the test runs.
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
    while (!stop) {
      (void)session->Track()->WriteSample(unit.data(), unit.size(), std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, capture};
  ASSERT_GT(viewer.WaitPackets(20), 20) << "no video before the restart";

  // The viewer's network changed: a new offer of the same connection with new credentials
  // (a browser's createOffer({iceRestart: true})).
  std::string again = viewer.CreateOffer();
  ASSERT_FALSE(again.empty());
  again = ReplaceAll(again, "a=ice-ufrag:[^\r\n]*", "a=ice-ufrag:Rst9");
  again = ReplaceAll(again, "a=ice-pwd:[^\r\n]*", "a=ice-pwd:restartedpasswordof24chars");

  // What is not a restart of this connection is refused, and changes nothing.
  struct Case {
    const char* name;
    std::string sdp;
    const char* why;
  } refused[] = {
      {"another certificate",
       ReplaceAll(again, "a=fingerprint:[^\r\n]*",
                  "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:"
                  "33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"),
       "certificato"},
      {"another peer connection", ReplaceAll(again, "o=- [0-9]+ ", "o=- 4242 "), "connessione"},
      {"the same credentials", offer, "credenziali"},
      {"not SDP", "hello", "SDP"},
  };
  for (const auto& c : refused) {
    auto r = session->Reanswer(c.sdp);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_THAT(r.err.Text(), HasSubstr(c.why)) << c.name;
  }

  ASSERT_FALSE(viewer.Apply(GST_WEBRTC_SDP_TYPE_OFFER, again, true));
  auto re = session->Reanswer(again);
  ASSERT_FALSE(re.err) << re.err.Text();
  EXPECT_FALSE(re.session);
  // The same DTLS certificate, media and extension ids: only ICE is negotiated again.
  EXPECT_EQ(OfferFingerprint(re.answerSDP), OfferFingerprint(res.answerSDP));
  EXPECT_THAT(re.answerSDP, HasSubstr("a=msid:tessaran-stream tessaran-screen\r\n"));
  EXPECT_THAT(re.answerSDP, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 108"));
  ASSERT_FALSE(viewer.Apply(GST_WEBRTC_SDP_TYPE_ANSWER, re.answerSDP, false));

  // The video goes on on the same session, through the same track.
  const int before = viewer.Packets();
  EXPECT_GT(viewer.WaitPackets(before + 50), before + 50);
  // A restart with the same credentials again is no restart; with new ones it is.
  EXPECT_TRUE(session->Reanswer(again).err);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0);
}

}  // namespace
}  // namespace tessaran::webrtcagent
