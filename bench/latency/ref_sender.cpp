// The reference of the latency benchmark: a plain GStreamer sender (ximagesrc ! videoconvert !
// x264enc tune=zerolatency ! rtph264pay ! webrtcbin) that registers as a host, with its own
// code, on a signalling server, answers a viewer's offer and moves the X pointer for the
// viewer's "mouse_move" messages, as the host does.
//
//   ref_sender <ws://.../ws> <code> <fps> <bitrate kbit/s> [plain|nack]
//
// "nack" configures it as well-behaved senders are: retransmission of what the browser reports
// lost, and no periodic keyframe (a keyframe comes when the browser asks for one, as in both
// modes: the encoder honours the key-unit request that a PLI becomes). ICE gathers on the
// addresses in TESSARAN_ICE_LOCAL_ADDRESSES (comma-separated; 127.0.0.1 when unset) and uses no
// server: it is meant for a namespace of its own.
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "rtc_internal.h"
#include "signal_conn.h"
#include "turn_tls_tunnel.h"
// Last: Xlib's macros (Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace tessaran;
using namespace tessaran::webrtcagent;

namespace {

struct Sender {
  std::shared_ptr<SignalConn> conn;
  std::mutex writeMu;
  Display* dpy = nullptr;
  std::mutex xMu;
  int fps = 60;
  int kbit = 10000;
  bool nack = false;
  std::vector<std::string> localAddresses{"127.0.0.1"};
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  void Send(const protocol::SignalMessage& m) {
    std::lock_guard lock(writeMu);
    (void)conn->WriteText(protocol::EncodeLine(m));
  }

  void Close() {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    pipeline = webrtc = nullptr;
  }

  void Move(double x, double y) {
    std::lock_guard lock(xMu);
    int scr = DefaultScreen(dpy);
    int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    XTestFakeMotionEvent(dpy, scr, static_cast<int>(x * (w - 1) + 0.5),
                         static_cast<int>(y * (h - 1) + 0.5), CurrentTime);
    XFlush(dpy);
  }

  Error Answer(const std::string& sdp) {
    Close();
    OfferInfo info;
    GstSDPMessage* offer = nullptr;
    if (Error err = ParseOffer(sdp, info, &offer)) return err;
    // The SSRC is fixed before the answer, so that the answer names it (and, with
    // retransmission, its pair): otherwise the browser may tie the packets that come before
    // it learns the SSRC to a stream of its own, decode them, and never show them on the track.
    const guint ssrc = g_random_int_range(1, G_MAXINT32);
    std::string desc = fmt::format(
        "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate={}/1 ! "
        "videoconvert ! video/x-raw,format=I420 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast bitrate={} key-int-max={} ! "
        "video/x-h264,profile=constrained-baseline ! "
        "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt={} ssrc={} ! "
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
        "ssrc=(uint){} ! webrtcbin name=webrtc bundle-policy=max-bundle",
        fps, kbit, nack ? fps * 3600 : fps * 5, info.payload, ssrc, info.payload, ssrc);
    GError* gerr = nullptr;
    pipeline = gst_parse_launch(desc.c_str(), &gerr);
    if (pipeline == nullptr) {
      std::string text = gerr != nullptr ? gerr->message : "?";
      if (gerr != nullptr) g_error_free(gerr);
      gst_sdp_message_free(offer);
      return Error("pipeline: " + text);
    }
    webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
    IceSettings ice;
    ice.localAddresses = localAddresses;
    std::vector<std::unique_ptr<TurnTlsTunnel>> tunnels;  // none: no TURN server here
    ConfigureIce(webrtc, ice, tunnels);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (transceivers != nullptr && transceivers->len > 0) {
      auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, 0);
      GstCaps* prefs = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                           "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                           G_TYPE_INT, 90000, "payload", G_TYPE_INT, info.payload,
                                           "packetization-mode", G_TYPE_STRING, "1", nullptr);
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, "do-nack", nack ? TRUE : FALSE, nullptr);
      gst_caps_unref(prefs);
    }
    if (transceivers != nullptr) g_array_unref(transceivers);
    g_signal_connect(webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer s) {
                       protocol::SignalMessage m;
                       m.Type = "ice";
                       std::string line = c;
                       if (line.rfind("a=", 0) == 0) line.erase(0, 2);
                       m.Candidate = CandidateInitJSON(line, "0", mline);
                       static_cast<Sender*>(s)->Send(m);
                     }),
                     this);
    g_signal_connect(
        webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer s) {
          g_signal_connect(
              ch, "on-message-string", G_CALLBACK(+[](GObject*, gchar* text, gpointer s) {
                rapidjson::Document d;
                d.Parse(text);
                if (!d.IsObject() || !d.HasMember("type") || !d["type"].IsString() ||
                    std::string(d["type"].GetString()) != "mouse_move" || !d.HasMember("x") ||
                    !d["x"].IsNumber() || !d.HasMember("y") || !d["y"].IsNumber()) {
                  return;
                }
                static_cast<Sender*>(s)->Move(d["x"].GetDouble(), d["y"].GetDouble());
              }),
              s);
        }),
        this);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstWebRTCSessionDescription* remote =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
    {
      PromiseWait p;
      g_signal_emit_by_name(webrtc, "set-remote-description", remote, p.Get());
      gst_webrtc_session_description_free(remote);
      if (Error err = p.Wait("offer", nullptr)) return err;
    }
    GstWebRTCSessionDescription* answer = nullptr;
    {
      PromiseWait p;
      g_signal_emit_by_name(webrtc, "create-answer", nullptr, p.Get());
      const GstStructure* reply = nullptr;
      if (Error err = p.Wait("answer", &reply)) return err;
      if (reply != nullptr) {
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      }
      if (answer == nullptr) return Error("no answer");
    }
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    protocol::SignalMessage m;
    m.Type = "answer";
    m.SDP = text;
    g_free(text);
    {
      PromiseWait p;
      g_signal_emit_by_name(webrtc, "set-local-description", answer, p.Get());
      gst_webrtc_session_description_free(answer);
      if (Error err = p.Wait("local description", nullptr)) return err;
    }
    Send(m);
    return {};
  }

  void AddCandidate(const std::string& json) {
    if (webrtc == nullptr) return;
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (!d.IsObject() || !d.HasMember("candidate") || !d["candidate"].IsString()) return;
    std::string line = d["candidate"].GetString();
    if (line.empty() || line.find(".local ") != std::string::npos) return;
    guint mline = d.HasMember("sdpMLineIndex") && d["sdpMLineIndex"].IsUint()
                      ? d["sdpMLineIndex"].GetUint()
                      : 0;
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, line.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ref_sender <ws url> <code> <fps> <bitrate kbit/s> [plain|nack]\n");
    return 2;
  }
  InitGStreamer();
  Sender s;
  s.fps = std::atoi(argv[3]);
  s.kbit = std::atoi(argv[4]);
  s.nack = argc > 5 && std::string(argv[5]) == "nack";
  if (const char* list = std::getenv("TESSARAN_ICE_LOCAL_ADDRESSES");
      list != nullptr && *list != '\0') {
    s.localAddresses.clear();
    std::string rest = list;
    for (size_t pos = 0; pos <= rest.size();) {
      size_t comma = std::min(rest.find(',', pos), rest.size());
      if (comma > pos) s.localAddresses.push_back(rest.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  s.dpy = XOpenDisplay(nullptr);
  if (s.dpy == nullptr) {
    std::fprintf(stderr, "ref_sender: no X display\n");
    return 1;
  }
  auto [conn, err] = SignalConn::Dial(Context::Background(),
                                      fmt::format("{}?code={}&role=host", argv[1], argv[2]), {});
  if (err) {
    std::fprintf(stderr, "ref_sender: %s\n", err.Text().c_str());
    return 1;
  }
  s.conn = conn;
  std::fprintf(stderr, "ref_sender: registered as %s\n", argv[2]);
  // The signalling server closes a connection that stays silent: a ping every 25 s, as the host.
  std::mutex pingMu;
  std::condition_variable pingCv;
  bool reading = true;
  std::thread pinger([&] {
    std::unique_lock lock(pingMu);
    while (!pingCv.wait_for(lock, std::chrono::seconds(25), [&] { return !reading; })) {
      protocol::SignalMessage ping;
      ping.Type = "ping";
      s.Send(ping);
    }
  });
  for (;;) {
    std::string text;
    if (conn->Read(text)) break;
    protocol::SignalMessage m;
    if (protocol::Decode(text, m)) continue;
    if (m.Type == "auth") {
      protocol::SignalMessage ok;
      ok.Type = "auth_ok";
      ok.HostName = "reference";
      ok.Encoder = "x264enc";
      ok.FPS = s.fps;
      s.Send(ok);
    } else if (m.Type == "offer") {
      if (Error e = s.Answer(m.SDP)) {
        std::fprintf(stderr, "ref_sender: %s\n", e.Text().c_str());
        protocol::SignalMessage bye;
        bye.Type = "bye";
        bye.Reason = e.Text();
        s.Send(bye);
      }
    } else if (m.Type == "ice") {
      s.AddCandidate(m.Candidate);
    } else if (m.Type == "bye" || m.Type == "peer_left" || m.Type == "peer_joined" ||
               m.Type == "peer_ready") {
      s.Close();
    }
  }
  {
    std::lock_guard lock(pingMu);
    reading = false;
  }
  pingCv.notify_one();
  pinger.join();
  s.Close();
  XCloseDisplay(s.dpy);
  return 0;
}
