// The peer session on webrtcbin: appsrc (H.264 access units) -> rtph264pay -> webrtcbin.
//
// webrtcbin runs its signals (candidates, states, data channels, promise replies) on a thread
// of its own and needs no main loop; the bus is drained by a sync handler. Setting the pipeline
// to NULL stops every thread of the stack, which is how Close() guarantees that no callback
// runs once it has returned.
#include "rtc_peer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessaran::webrtcagent {

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(20);
// The appsrc queue holds at most this much before new samples are dropped.
constexpr guint64 kMaxQueuedBuffers = 120;
constexpr guint64 kMaxQueuedBytes = 32ull << 20;

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = s.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// "stun:host:port" -> "stun://host:port" (webrtcbin's form); other schemes alike.
std::string ToGstURL(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}://{}", url.substr(0, colon), url.substr(colon + 1));
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme &&
         url[scheme.size()] == ':';
}

// Waits for a promise's reply on the calling thread, with a limit. Never used from a callback.
class PromiseWait {
 public:
  PromiseWait() {
    state_ = std::make_shared<State>();
    auto* held = new std::shared_ptr<State>(state_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& st = *static_cast<std::shared_ptr<State>*>(data);
          std::lock_guard lock(st->mu);
          st->done = true;
          st->cv.notify_all();
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* Get() const { return promise_; }

  // The reply (owned by the promise), or an error.
  Error Wait(std::string_view what, const GstStructure** reply) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
        lock.unlock();
        gst_promise_interrupt(promise_);
        return Error(fmt::format("{}: tempo scaduto", what));
      }
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      return Error(fmt::format("{}: interrotto", what));
    }
    const GstStructure* r = gst_promise_get_reply(promise_);
    if (r != nullptr && gst_structure_has_field(r, "error")) {
      GError* gerr = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &gerr, nullptr);
      std::string text = gerr != nullptr ? gerr->message : "errore sconosciuto";
      if (gerr != nullptr) g_error_free(gerr);
      return Error(fmt::format("{}: {}", what, text));
    }
    if (reply != nullptr) *reply = r;
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

// What the offer tells us: the H.264 payload type to send with and each m-line's mid.
struct OfferInfo {
  int payload = -1;
  std::vector<std::string> mids;
};

Error ParseOffer(const std::string& sdpText, OfferInfo& info, GstSDPMessage** out) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return Error("SDP dell'offerta non valido");
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return Error("SDP dell'offerta non valido: nessuna sezione media");
  }
  int best = -1, bestScore = -1;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    info.mids.emplace_back(mid != nullptr ? mid : "");
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); f++) {
      int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (caps == nullptr) continue;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* enc = gst_structure_get_string(s, "encoding-name");
      if (enc != nullptr && g_ascii_strcasecmp(enc, "H264") == 0) {
        const char* mode = gst_structure_get_string(s, "packetization-mode");
        // GStreamer turns profile-level-id into profile and level fields.
        const char* plid = gst_structure_get_string(s, "profile-level-id");
        const char* profile = gst_structure_get_string(s, "profile");
        int score = 0;
        if (mode != nullptr && std::strcmp(mode, "1") == 0) score += 2;
        if ((plid != nullptr && g_ascii_strcasecmp(plid, "42e01f") == 0) ||
            g_strcmp0(profile, "constrained-baseline") == 0) {
          score += 1;
        }
        if (score > bestScore) {
          bestScore = score;
          best = pt;
        }
      }
      gst_caps_unref(caps);
    }
  }
  if (best < 0) {
    gst_sdp_message_free(sdp);
    return Error("l'offerta non contiene video H264");
  }
  info.payload = best;
  *out = sdp;
  return {};
}

std::string CandidateInitJSON(const std::string& candidate, const std::string& mid,
                              unsigned mline) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("candidate");
  w.String(candidate.c_str(), static_cast<rapidjson::SizeType>(candidate.size()));
  w.Key("sdpMid");
  w.String(mid.c_str(), static_cast<rapidjson::SizeType>(mid.size()));
  w.Key("sdpMLineIndex");
  w.Uint(mline);
  w.Key("usernameFragment");
  w.Null();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// The connection address of a candidate line ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ ...").
std::string CandidateAddress(std::string_view line) {
  int field = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (field == 4) return std::string(line.substr(pos, end - pos));
    field++;
    pos = end;
  }
  return {};
}

bool IsMDNSName(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() <= suffix.size()) return false;
  std::string_view tail = host.substr(host.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(),
                    [](char a, char b) { return g_ascii_tolower(a) == b; });
}

}  // namespace

std::string_view ConnectionStateName(int state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
    default:
      return "unknown";
  }
}

// ---------------------------------------------------------------------------------------------
// ICE settings

IceSettings IceSettings::Default() {
  IceSettings s;
  s.servers = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};
  return s;
}

IceSettings IceSettings::FromEnvironment() {
  IceSettings s = Default();
  if (const char* v = std::getenv("TESSARAN_ICE_SERVERS"); v != nullptr) s.servers = SplitList(v);
  if (const char* v = std::getenv("TESSARAN_ICE_LOCAL_ADDRESSES"); v != nullptr) {
    s.localAddresses = SplitList(v);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Data channels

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

  ~Impl() {
    if (channel != nullptr) gst_object_unref(channel);
  }

  void FireOpen() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      opened = true;
      if (!onOpen || openDelivered || closed) return;
      openDelivered = true;
      fn = onOpen;
    }
    fn();
  }

  void FireClose() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (!onClose || closeDelivered) return;
      closeDelivered = true;
      fn = onClose;
    }
    fn();
  }

  void FireMessage(std::string_view data) {
    std::shared_ptr<std::function<void(std::string_view)>> fn;
    {
      std::lock_guard lock(mu);
      fn = onMessage;
    }
    if (fn && *fn) (*fn)(data);
  }

  int ReadyState() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &st, nullptr);
    return st;
  }

  void Connect() {
    handlerIDs.push_back(g_signal_connect(channel, "on-open",
                                          G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                                            auto* impl = static_cast<Impl*>(self);
                                            if (!impl->sessionClosed) impl->FireOpen();
                                          }),
                                          this));
    handlerIDs.push_back(g_signal_connect(channel, "on-close",
                                          G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                                            auto* impl = static_cast<Impl*>(self);
                                            if (!impl->sessionClosed) impl->FireClose();
                                          }),
                                          this));
    handlerIDs.push_back(
        g_signal_connect(channel, "on-message-string",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* str, gpointer self) {
                           auto* impl = static_cast<Impl*>(self);
                           if (impl->sessionClosed || str == nullptr) return;
                           impl->FireMessage(std::string_view(str));
                         }),
                         this));
    handlerIDs.push_back(
        g_signal_connect(channel, "on-message-data",
                         G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
                           auto* impl = static_cast<Impl*>(self);
                           if (impl->sessionClosed || bytes == nullptr) return;
                           gsize n = 0;
                           const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                           impl->FireMessage(std::string_view(p != nullptr ? p : "", n));
                         }),
                         this));
    if (ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      std::lock_guard lock(mu);
      opened = true;
    }
  }

  void Disconnect() {
    for (gulong id : handlerIDs) g_signal_handler_disconnect(channel, id);
    handlerIDs.clear();
  }
};

std::string DataChannel::Label() const { return impl_->label; }

bool DataChannel::IsOpen() const {
  if (impl_->sessionClosed) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return false;
  }
  return impl_->ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Error DataChannel::SendText(std::string_view text) {
  if (!IsOpen()) return Error("canale dati non aperto");
  std::string copy(text);
  GError* gerr = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &gerr)) {
    std::string msg = gerr != nullptr ? gerr->message : "invio non riuscito";
    if (gerr != nullptr) g_error_free(gerr);
    return Error(msg);
  }
  return {};
}

void DataChannel::OnOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->onOpen = std::move(fn);
    if (!impl_->opened) return;
  }
  if (!impl_->sessionClosed) impl_->FireOpen();
}

void DataChannel::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->onClose = std::move(fn);
    if (!impl_->closed) return;
  }
  impl_->FireClose();
}

void DataChannel::OnMessage(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onMessage = std::make_shared<std::function<void(std::string_view)>>(std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// Video track

struct H264Track::Impl {
  GstElement* appsrc = nullptr;
  std::mutex mu;                   // orders writers; guards everything below
  GstElement* pipeline = nullptr;  // not owned; cleared when the session closes
  bool closed = false;
  GstClockTime next = GST_CLOCK_TIME_NONE;

  ~Impl() {
    if (appsrc != nullptr) gst_object_unref(appsrc);
  }

  GstClockTime RunningTime() {
    GstClock* clock = gst_element_get_clock(pipeline);
    if (clock == nullptr) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline);
    return now > base ? now - base : 0;
  }
};

Error H264Track::WriteSample(const std::uint8_t* data, std::size_t size,
                             std::chrono::nanoseconds duration) {
  auto& d = *impl_;
  if (size == 0) return {};
  std::lock_guard lock(d.mu);
  if (d.closed) return Error("traccia chiusa");
  // The RTP clock advances by each sample's duration; after a pause (a capture restart) it
  // catches up with the running time so that the receiver does not see stale timestamps.
  GstClockTime now = d.RunningTime();
  if (d.next == GST_CLOCK_TIME_NONE || now > d.next + GST_SECOND) d.next = now;
  GstBuffer* buf = gst_buffer_new_memdup(data, size);
  GST_BUFFER_PTS(buf) = d.next;
  GST_BUFFER_DTS(buf) = d.next;
  auto dur = duration.count() > 0 ? static_cast<GstClockTime>(duration.count()) : 0;
  GST_BUFFER_DURATION(buf) = dur;
  d.next += dur;
  GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(d.appsrc), buf);
  if (ret != GST_FLOW_OK) {
    return Error(fmt::format("scrittura campione: {}", gst_flow_get_name(ret)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Peer session

struct PeerSession::Impl {
  Callbacks cb;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  std::shared_ptr<H264Track::Impl> track;
  std::atomic<bool> closing{false};
  std::mutex closeMu;  // makes Close idempotent and serialises it

  std::mutex mu;  // guards the fields below
  std::vector<std::string> localMids, remoteMids;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::string lastState = "new";
  std::vector<gulong> handlerIDs;

  ~Impl() {
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  void OnCandidate(guint mline, const gchar* candidate) {
    if (closing || candidate == nullptr || *candidate == '\0') return;
    std::string line = candidate;
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    std::string mid;
    {
      std::lock_guard lock(mu);
      if (mline < localMids.size()) mid = localMids[mline];
    }
    if (cb.onLocalCandidate) cb.onLocalCandidate(CandidateInitJSON(line, mid, mline));
  }

  void OnState() {
    if (closing) return;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    std::string name(ConnectionStateName(st));
    {
      std::lock_guard lock(mu);
      if (name == lastState) return;
      lastState = name;
    }
    if (cb.onConnectionState) cb.onConnectionState(name);
  }

  void OnDataChannel(GstWebRTCDataChannel* ch) {
    if (closing || ch == nullptr) return;
    auto impl = std::make_shared<DataChannel::Impl>();
    impl->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    impl->label = label != nullptr ? label : "";
    g_free(label);
    impl->Connect();
    {
      std::lock_guard lock(mu);
      channels.push_back(impl);
    }
    if (cb.onDataChannel) cb.onDataChannel(std::make_shared<DataChannel>(impl));
  }
};

PeerSession::PeerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  track_ = std::make_shared<H264Track>(impl_->track);
}

PeerSession::~PeerSession() { Close(); }

PeerSession::Result PeerSession::Answer(const std::string& offerSDP, const IceSettings& ice,
                                        Callbacks callbacks) {
  InitGStreamer();
  Result res;

  OfferInfo info;
  GstSDPMessage* offer = nullptr;
  if (Error err = ParseOffer(offerSDP, info, &offer)) {
    res.err = err;
    return res;
  }

  auto impl = std::make_unique<Impl>();
  Impl* d = impl.get();
  d->cb = std::move(callbacks);
  d->remoteMids = info.mids;

  d->pipeline = gst_pipeline_new("tessaran-session");
  gst_object_ref_sink(d->pipeline);
  GstElement* src = gst_element_factory_make("appsrc", "video-src");
  GstElement* pay = gst_element_factory_make("rtph264pay", "video-pay");
  GstElement* filter = gst_element_factory_make("capsfilter", "video-rtp-caps");
  d->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (src == nullptr || pay == nullptr || filter == nullptr || d->webrtc == nullptr) {
    for (GstElement* e : {src, pay, filter, d->webrtc}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    d->webrtc = nullptr;
    gst_sdp_message_free(offer);
    res.err = Error("elementi GStreamer mancanti (appsrc, rtph264pay, webrtcbin)");
    return res;
  }
  gst_bin_add_many(GST_BIN(d->pipeline), src, pay, filter, d->webrtc, nullptr);

  // Samples leave as they are pushed; the queue in front of them is bounded.
  GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
               "do-timestamp", FALSE, nullptr);
  gst_caps_unref(srcCaps);
  gst_app_src_set_max_buffers(GST_APP_SRC(src), kMaxQueuedBuffers);
  gst_app_src_set_max_bytes(GST_APP_SRC(src), kMaxQueuedBytes);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_UPSTREAM);
  g_object_set(pay, "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(info.payload),
               nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  GstCaps* rtpCaps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, info.payload, nullptr);
  g_object_set(filter, "caps", rtpCaps, nullptr);

  gst_util_set_object_arg(G_OBJECT(d->webrtc), "bundle-policy", "max-bundle");
  // ICE: webrtcbin takes one STUN server and any number of TURN servers.
  bool stunSet = false;
  for (const auto& url : ice.servers) {
    if (HasScheme(url, "stun")) {
      if (!stunSet) g_object_set(d->webrtc, "stun-server", ToGstURL(url).c_str(), nullptr);
      stunSet = true;
    } else if (HasScheme(url, "turn") || HasScheme(url, "turns")) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(d->webrtc, "add-turn-server", ToGstURL(url).c_str(), &ok);
    }
  }
  GstWebRTCICE* iceAgent = nullptr;
  g_object_get(d->webrtc, "ice-agent", &iceAgent, nullptr);
  if (iceAgent != nullptr) {
    NiceAgent* nice = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent") != nullptr) {
      g_object_get(iceAgent, "agent", &nice, nullptr);
    }
    if (nice != nullptr) {
      // Never announce ports on the router by UPnP.
      g_object_set(nice, "upnp", FALSE, nullptr);
      for (const auto& addr : ice.localAddresses) {
        NiceAddress na;
        nice_address_init(&na);
        if (nice_address_set_from_string(&na, addr.c_str())) {
          nice_agent_add_local_address(nice, &na);
        } else {
          log::Printf("[webrtc] Indirizzo ICE locale non valido: {}", addr);
        }
      }
      g_object_unref(nice);
    }
    gst_object_unref(iceAgent);
  }

  bool linked = gst_element_link_many(src, pay, filter, nullptr);
  GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
  GstPad* sink = gst_element_request_pad_simple(d->webrtc, "sink_%u");
  if (sink != nullptr) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid") != nullptr) {
      g_object_set(sink, "msid", std::string(H264Track::kStreamID).c_str(), nullptr);
    }
    linked = linked && gst_pad_link(filterSrc, sink) == GST_PAD_LINK_OK;
  }
  gst_object_unref(filterSrc);
  GstWebRTCRTPTransceiver* trans = nullptr;
  if (sink != nullptr) {
    g_object_get(sink, "transceiver", &trans, nullptr);
    gst_object_unref(sink);
  }
  if (!linked || trans == nullptr) {
    if (trans != nullptr) gst_object_unref(trans);
    gst_caps_unref(rtpCaps);
    gst_sdp_message_free(offer);
    res.err = Error("collegamento della pipeline video non riuscito");
    return res;
  }
  // The track's id is the transceiver's name in the SDP's msid.
  gst_object_set_name(GST_OBJECT(trans), std::string(H264Track::kTrackID).c_str());
  GstCaps* prefs = gst_caps_copy(rtpCaps);
  gst_caps_set_simple(prefs, "packetization-mode", G_TYPE_STRING, "1", nullptr);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  gst_caps_unref(rtpCaps);
  gst_object_unref(trans);

  d->track = std::make_shared<H264Track::Impl>();
  d->track->appsrc = GST_ELEMENT(gst_object_ref(src));
  d->track->pipeline = d->pipeline;

  // Every handler before the offer is applied.
  d->handlerIDs.push_back(
      g_signal_connect(d->webrtc, "on-ice-candidate",
                       G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer s) {
                         static_cast<Impl*>(s)->OnCandidate(mline, c);
                       }),
                       d));
  d->handlerIDs.push_back(g_signal_connect(
      d->webrtc, "notify::connection-state",
      G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer s) { static_cast<Impl*>(s)->OnState(); }),
      d));
  d->handlerIDs.push_back(
      g_signal_connect(d->webrtc, "on-data-channel",
                       G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer s) {
                         static_cast<Impl*>(s)->OnDataChannel(ch);
                       }),
                       d));

  // The bus is never polled: its messages are dropped (and, as a dropping sync handler must,
  // released) as they are posted. The SCTP error that a vanished browser leaves is an ordinary
  // end of the session.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(d->pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          const char* from = GST_MESSAGE_SRC(msg) != nullptr ? GST_MESSAGE_SRC_NAME(msg) : nullptr;
          if (from == nullptr || !g_str_has_prefix(from, "sctp")) {
            GError* gerr = nullptr;
            gst_message_parse_error(msg, &gerr, nullptr);
            log::Printf("[webrtc] Errore GStreamer ({}): {}", from != nullptr ? from : "?",
                        gerr != nullptr ? gerr->message : "?");
            if (gerr != nullptr) g_error_free(gerr);
          }
        }
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);

  auto session = std::shared_ptr<PeerSession>(new PeerSession(std::move(impl)));
  auto fail = [&](Error err) {
    session->Close();
    res.err = std::move(err);
    res.session.reset();
    return res;
  };

  if (gst_element_set_state(d->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_sdp_message_free(offer);
    return fail(Error("avvio della pipeline non riuscito"));
  }
  // webrtcbin puts a clocksync (sync=true) in front of its payloaders: samples must leave at
  // once instead of waiting for their timestamps.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(d->webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "clocksync") == 0) {
      g_object_set(e, "sync", FALSE, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);

  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
  {
    PromiseWait p;
    g_signal_emit_by_name(d->webrtc, "set-remote-description", remote, p.Get());
    gst_webrtc_session_description_free(remote);
    if (Error err = p.Wait("applicazione dell'offerta", nullptr)) return fail(err);
  }

  GstWebRTCSessionDescription* answer = nullptr;
  {
    PromiseWait p;
    g_signal_emit_by_name(d->webrtc, "create-answer", nullptr, p.Get());
    const GstStructure* reply = nullptr;
    if (Error err = p.Wait("creazione della risposta", &reply)) return fail(err);
    if (reply != nullptr) {
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    if (answer == nullptr) return fail(Error("creazione della risposta: nessuna risposta"));
  }
  {
    std::lock_guard lock(d->mu);
    for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); i++) {
      GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, i));
      const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
      d->localMids.emplace_back(mid != nullptr ? mid : "");
      // The track's stream and track ids, which webrtcbin only writes once it knows the SSRC.
      if (g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 &&
          gst_sdp_media_get_attribute_val(media, "msid") == nullptr) {
        std::string msid = fmt::format("{} {}", H264Track::kStreamID, H264Track::kTrackID);
        gst_sdp_media_add_attribute(media, "msid", msid.c_str());
      }
    }
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  res.answerSDP = text != nullptr ? text : "";
  g_free(text);
  {
    PromiseWait p;
    g_signal_emit_by_name(d->webrtc, "set-local-description", answer, p.Get());
    gst_webrtc_session_description_free(answer);
    if (Error err = p.Wait("applicazione della risposta", nullptr)) return fail(err);
  }
  res.session = std::move(session);
  return res;
}

Error PeerSession::AddRemoteCandidate(const std::string& candidate,
                                      const std::optional<std::string>& sdpMid,
                                      std::optional<std::uint16_t> sdpMLineIndex) {
  auto& d = *impl_;
  if (d.closing) return Error("sessione chiusa");
  std::string_view line = candidate;
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) != "candidate:") {
    return Error(fmt::format("candidato ICE non valido: {}", candidate));
  }
  std::string addr = CandidateAddress(line);
  if (addr.empty()) return Error(fmt::format("candidato ICE non valido: {}", candidate));
  // mDNS names would make libnice ask the system's resolver; the browser's peer-reflexive
  // candidate brings the connection up without them.
  if (IsMDNSName(addr)) return {};
  guint mline = 0;
  {
    std::lock_guard lock(d.mu);
    if (sdpMLineIndex) {
      mline = *sdpMLineIndex;
    } else if (sdpMid) {
      auto it = std::find(d.remoteMids.begin(), d.remoteMids.end(), *sdpMid);
      if (it == d.remoteMids.end()) return Error(fmt::format("sdpMid sconosciuto: {}", *sdpMid));
      mline = static_cast<guint>(it - d.remoteMids.begin());
    } else {
      return Error("candidato ICE senza sdpMid né sdpMLineIndex");
    }
    if (mline >= d.remoteMids.size()) {
      return Error(fmt::format("sdpMLineIndex fuori intervallo: {}", mline));
    }
  }
  std::string copy(line);
  g_signal_emit_by_name(d.webrtc, "add-ice-candidate", mline, copy.c_str());
  return {};
}

void PeerSession::Close() {
  if (!impl_) return;
  auto& d = *impl_;
  std::lock_guard closeLock(d.closeMu);
  if (d.closing.exchange(true)) return;
  if (d.track) {
    std::lock_guard lock(d.track->mu);
    d.track->closed = true;
    d.track->pipeline = nullptr;
  }
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  {
    std::lock_guard lock(d.mu);
    channels = d.channels;
  }
  for (auto& ch : channels) ch->sessionClosed = true;
  if (d.pipeline != nullptr) {
    // Stops webrtcbin's threads and the streaming threads: no callback runs after this.
    gst_element_set_state(d.pipeline, GST_STATE_NULL);
  }
  if (d.webrtc != nullptr) {
    for (gulong id : d.handlerIDs) g_signal_handler_disconnect(d.webrtc, id);
  }
  d.handlerIDs.clear();
  for (auto& ch : channels) ch->Disconnect();
  // What the closed connection reports: its channels close, then the connection. The
  // handlers go with it (they may hold the channel).
  for (auto& ch : channels) {
    ch->FireClose();
    std::lock_guard lock(ch->mu);
    ch->onOpen = nullptr;
    ch->onClose = nullptr;
    ch->onMessage.reset();
  }
  bool report = false;
  {
    std::lock_guard lock(d.mu);
    report = d.lastState != "closed";
    d.lastState = "closed";
    d.channels.clear();
  }
  if (report && d.cb.onConnectionState) d.cb.onConnectionState("closed");
  d.cb = {};
}

}  // namespace tessaran::webrtcagent
