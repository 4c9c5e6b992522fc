// What the files of the peer session share: GStreamer start-up and promises, the offer's
// reading, ICE helpers, and the inner state of data channels and the video track. Private to
// the webrtcagent module.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_peer.h"

namespace tessaran::webrtcagent {

// Once per process: GLib's log into ours, then GStreamer.
void RouteGLibLog();
void InitGStreamer();

// Waits for a promise's reply on the calling thread, with a limit. Never used from a callback.
class PromiseWait {
 public:
  PromiseWait();
  ~PromiseWait();
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* Get() const { return promise_; }

  // The reply (owned by the promise), or an error.
  Error Wait(std::string_view what, const GstStructure** reply);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

// The RTP header extension that tells the browser how long it may hold a frame before showing
// it; the host sends a minimum of 0 and a maximum of 0 (show each frame as soon as it is
// decoded) unless the link loses or jitters.
inline constexpr const char* kPlayoutDelayURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// What the offer tells us: the H.264 payload type to send with and each m-line's mid.
struct OfferInfo {
  int payload = -1;
  std::vector<std::string> mids;
  // The id the offer gives the playout-delay extension on the chosen video m-line (1-14, the
  // one-byte header form), or 0 when it offers none.
  int playoutDelayID = 0;
};

// The id that "a=extmap:<id>[/<direction>] <uri>" gives the extension on this m-line, or 0.
int ExtensionID(const GstSDPMedia* media, std::string_view uri);

// Reads the offer; on success *out holds the parsed message (the caller frees it).
Error ParseOffer(const std::string& sdpText, OfferInfo& info, GstSDPMessage** out);

// The first "a=fingerprint:" value of an SDP text (empty when none), and the first
// "a=ice-ufrag:" value.
std::string OfferFingerprint(std::string_view sdp);
std::string OfferIceUfrag(std::string_view sdp);
// The session id of the "o=" line (the same in every offer of one peer connection).
std::string OfferSessionID(std::string_view sdp);

class TurnTlsTunnel;
// ICE servers and local addresses on a new webrtcbin; libnice's UPnP is switched off. Servers
// that cannot be used are logged with the reason (once per process each). Each turns: server
// gets a TLS tunnel of its own, added to tunnels, which the caller keeps open while the stack
// may use it.
IceConfigured ConfigureIce(GstElement* webrtc, const IceSettings& ice,
                           std::vector<std::unique_ptr<TurnTlsTunnel>>& tunnels);

// A local candidate line as the browser's candidate-init object.
std::string CandidateInitJSON(const std::string& candidate, const std::string& mid, unsigned mline);
// The connection address of a candidate line ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ ...").
std::string CandidateAddress(std::string_view line);
// Why a remote candidate line ("candidate:..." without "a=") must not reach the ICE agent, in
// Italian; empty when it is well formed. libnice trusts what it parses: a priority of 0 (or one
// that wraps to 0), a missing field or a TCP candidate without its tcptype end in its
// assertions, so every field is checked here against the candidate grammar.
std::string RemoteCandidateProblem(std::string_view line);
bool IsMDNSName(std::string_view host);

struct DataChannel::Impl {
  GstWebRTCDataChannel* channel = nullptr;
  std::string label;
  std::atomic<bool> sessionClosed{false};

  std::mutex mu;  // guards everything below; never held while a handler runs
  std::function<void()> onOpen, onClose;
  std::shared_ptr<std::function<void(std::string_view)>> onMessage;
  bool opened = false, openDelivered = false;
  bool closed = false, closeDelivered = false;
  std::vector<gulong> handlerIDs;

  ~Impl();

  void FireOpen();
  void FireClose();
  void FireMessage(std::string_view data);
  int ReadyState() const;
  void Connect();
  void Disconnect();
};

// With TESSARAN_LATENCY_TRACE set: the time from each sample's push to its first RTP packet
// out of the payloader and to the first packet handed to the network after it, summed up in
// one log line per batch of samples.
struct PushTrace {
  std::mutex mu;
  std::chrono::steady_clock::time_point pushed;
  bool waitPay = false, waitNet = false;
  std::vector<double> toPay, toNet;  // microseconds

  void Pushed();
  void Payloaded();
  void Sent();
};

struct H264Track::Impl {
  GstElement* appsrc = nullptr;
  std::shared_ptr<PushTrace> trace;  // none unless tracing
  std::mutex mu;                     // orders writers; guards everything below
  GstElement* pipeline = nullptr;    // not owned; cleared when the session closes
  bool closed = false;
  GstClockTime last = GST_CLOCK_TIME_NONE;  // the stamp of the previous sample
  guint ssrc = 0;  // the video's own (not its retransmissions'); fixed before the answer
  // The playout delay that every packet carries, in units of 10 ms: the minimum in bits 12-23,
  // the maximum in bits 0-11 (as the extension carries them).
  std::shared_ptr<std::atomic<int>> playoutTens = std::make_shared<std::atomic<int>>(0);

  std::mutex askMu;  // guards onKeyFrameAsked
  std::function<void()> onKeyFrameAsked;

  ~Impl();

  // The viewer asked for a keyframe (a streaming thread of the session calls it).
  void KeyFrameAsked();

  GstClockTime RunningTime();
};

// Makes the session send its sender reports often, so that the round trip each receiver report
// gives is a fresh one. Call once the answer is applied (the RTP session exists then).
void KeepReportsFresh(GstElement* webrtc);

// The video path of a session: appsrc -> rtph264pay -> caps -> a new send-only transceiver of
// webrtcbin, with the offer's payload type and retransmission on request. Adds the elements to
// the pipeline; the track writes into the appsrc and hears the viewer's keyframe requests. With
// a playout-delay id (1-14) every packet carries that extension (the track sets its maximum).
Error BuildVideoPath(GstElement* pipeline, GstElement* webrtc, int payload, int playoutDelayID,
                     std::shared_ptr<H264Track::Impl>& track);

// Samples leave as soon as they are pushed: every element of the pipeline that could wait for a
// buffer's timestamp has its "sync" switched off, including those added later at any depth.
// Called on the new, still empty pipeline.
void KeepUnsynced(GstElement* pipeline);

// Packets are sent again only while a retransmission can still be shown in time: the sender of
// retransmissions that the session adds later keeps the last kRetransmitWindow of packets.
// Called on the new, still empty pipeline.
void BoundRetransmissions(GstElement* pipeline);
inline constexpr int kRetransmitWindowMs = 500;

// The pipeline of a session (owned by it), for the checks of the tests.
GstElement* SessionPipeline(const PeerSession& session);

}  // namespace tessaran::webrtcagent
