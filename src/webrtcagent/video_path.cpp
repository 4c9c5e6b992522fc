// The latency path of a session: each access unit the track is given becomes one buffer pushed
// into the appsrc, and leaves through rtph264pay and webrtcbin without waiting anywhere.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video-event.h>

#include <algorithm>
#include <cstdlib>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

namespace {
// The appsrc queue holds at most this much before new samples are dropped.
constexpr guint64 kMaxQueuedBuffers = 120;
constexpr guint64 kMaxQueuedBytes = 32ull << 20;
constexpr std::size_t kTraceBatch = 300;

void report(const char* what, std::vector<double>& micros) {
  if (micros.size() < kTraceBatch) return;
  std::sort(micros.begin(), micros.end());
  log::Printf("[latency] {} ({} immagini): mediana {:.0f} us, p95 {:.0f} us, max {:.0f} us", what,
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 95 / 100],
              micros.back());
  micros.clear();
}

double microsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

// A buffer probe that tells the trace, which it keeps alive.
void addTraceProbe(GstPad* pad, const std::shared_ptr<PushTrace>& trace, void (PushTrace::*fn)()) {
  struct Hook {
    std::shared_ptr<PushTrace> trace;
    void (PushTrace::*fn)();
  };
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo*, gpointer p) -> GstPadProbeReturn {
        auto* h = static_cast<Hook*>(p);
        ((*h->trace).*(h->fn))();
        return GST_PAD_PROBE_OK;
      },
      new Hook{trace, fn}, +[](gpointer p) { delete static_cast<Hook*>(p); });
}

// Traces the path of each sample: into the payloader's output and into the network sink that
// webrtcbin adds once the transport exists.
void traceVideoPath(GstElement* pipeline, GstElement* pay,
                    const std::shared_ptr<PushTrace>& trace) {
  GstPad* out = gst_element_get_static_pad(pay, "src");
  addTraceProbe(out, trace, &PushTrace::Payloaded);
  gst_object_unref(out);
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer p) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (f == nullptr || g_strcmp0(GST_OBJECT_NAME(f), "nicesink") != 0) return;
        GstPad* in = gst_element_get_static_pad(e, "sink");
        if (in == nullptr) return;
        addTraceProbe(in, *static_cast<std::shared_ptr<PushTrace>*>(p), &PushTrace::Sent);
        gst_object_unref(in);
      }),
      new std::shared_ptr<PushTrace>(trace),
      +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PushTrace>*>(p); },
      GConnectFlags(0));
}

// One packet's playout-delay extension: its minimum and maximum in units of 10 ms, 12 bits
// each (packed as the extension carries them).
void MarkPlayoutDelay(GstBuffer* buf, guint8 id, int tens) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) return;
  const auto v = static_cast<guint>(tens) & 0xFFFFFF;
  const guint8 value[3] = {static_cast<guint8>(v >> 16), static_cast<guint8>((v >> 8) & 0xFF),
                           static_cast<guint8>(v & 0xFF)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, value, sizeof value);
  gst_rtp_buffer_unmap(&rtp);
}

struct PlayoutMark {
  guint8 id;
  std::shared_ptr<std::atomic<int>> tens;
};

// Every packet the payloader makes carries the extension. On a clean link both are 0: the
// browser shows each frame the moment it is decoded, with no render delay and no jitter-buffer
// target of its own; on a lossy one it may wait about a round trip, long enough for a
// retransmission, and where loss is steady it holds every frame that long.
void AddPlayoutDelay(GstPad* pad, int id, std::shared_ptr<std::atomic<int>> tens) {
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        auto* mark = static_cast<PlayoutMark*>(p);
        const int tens = mark->tens->load(std::memory_order_relaxed);
        if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
          GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = buf;
          MarkPlayoutDelay(buf, mark->id, tens);
        } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
          GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
          GST_PAD_PROBE_INFO_DATA(info) = list;
          std::pair<guint8, int> value{mark->id, tens};
          gst_buffer_list_foreach(
              list,
              +[](GstBuffer** b, guint, gpointer v) -> gboolean {
                const auto* mark = static_cast<std::pair<guint8, int>*>(v);
                *b = gst_buffer_make_writable(*b);
                MarkPlayoutDelay(*b, mark->first, mark->second);
                return TRUE;
              },
              &value);
        }
        return GST_PAD_PROBE_OK;
      },
      new PlayoutMark{static_cast<guint8>(id), std::move(tens)},
      +[](gpointer p) { delete static_cast<PlayoutMark*>(p); });
}

// A keyframe request of the viewer (its PLI or FIR) travels upstream from the RTP session as a
// force-key-unit event; it ends at the appsrc, where the track hands it to its owner, who gets
// the encoder to make one. The event itself goes no further.
void CatchKeyFrameRequests(GstPad* pad, const std::shared_ptr<H264Track::Impl>& track) {
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev == nullptr || !gst_video_event_is_force_key_unit(ev)) return GST_PAD_PROBE_OK;
        if (auto t = static_cast<std::weak_ptr<H264Track::Impl>*>(p)->lock()) t->KeyFrameAsked();
        return GST_PAD_PROBE_DROP;
      },
      new std::weak_ptr<H264Track::Impl>(track),
      +[](gpointer p) { delete static_cast<std::weak_ptr<H264Track::Impl>*>(p); });
}

}  // namespace

void PushTrace::Pushed() {
  std::lock_guard lock(mu);
  pushed = std::chrono::steady_clock::now();
  waitPay = waitNet = true;
}

void PushTrace::Payloaded() {
  std::lock_guard lock(mu);
  if (!waitPay) return;
  waitPay = false;
  toPay.push_back(microsSince(pushed));
  report("push -> primo pacchetto RTP", toPay);
}

void PushTrace::Sent() {
  std::lock_guard lock(mu);
  if (!waitNet) return;
  waitNet = false;
  toNet.push_back(microsSince(pushed));
  report("push -> primo pacchetto alla rete", toNet);
}

Error BuildVideoPath(GstElement* pipeline, GstElement* webrtc, int payload, int playoutDelayID,
                     std::shared_ptr<H264Track::Impl>& track) {
  GstElement* src = gst_element_factory_make("appsrc", "video-src");
  GstElement* pay = gst_element_factory_make("rtph264pay", "video-pay");
  GstElement* filter = gst_element_factory_make("capsfilter", "video-rtp-caps");
  if (src == nullptr || pay == nullptr || filter == nullptr) {
    for (GstElement* e : {src, pay, filter}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    return Error("elementi GStreamer mancanti (appsrc, rtph264pay, webrtcbin)");
  }
  gst_bin_add_many(GST_BIN(pipeline), src, pay, filter, nullptr);

  // Samples leave as they are pushed; the queue in front of them is bounded.
  GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "caps", srcCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
               "do-timestamp", FALSE, nullptr);
  gst_caps_unref(srcCaps);
  gst_app_src_set_max_buffers(GST_APP_SRC(src), kMaxQueuedBuffers);
  gst_app_src_set_max_bytes(GST_APP_SRC(src), kMaxQueuedBytes);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_UPSTREAM);
  g_object_set(pay, "config-interval", -1, "mtu", 1200u, "pt", static_cast<guint>(payload),
               nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  // The video's SSRC is fixed before the answer is made: webrtcbin names it in the answer with
  // its retransmission SSRC (a=ssrc-group:FID), which the browser needs to tie the two together
  // and to the track. Left to the payloader, it is only known once the first packet leaves.
  const guint ssrc = g_random_int_range(1, G_MAXINT32);
  g_object_set(pay, "ssrc", ssrc, nullptr);
  GstCaps* rtpCaps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                          G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                          G_TYPE_INT, payload, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(filter, "caps", rtpCaps, nullptr);

  bool linked = gst_element_link_many(src, pay, filter, nullptr);
  GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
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
    return Error("collegamento della pipeline video non riuscito");
  }
  // The track's id is the transceiver's name in the SDP's msid.
  gst_object_set_name(GST_OBJECT(trans), std::string(H264Track::kTrackID).c_str());
  GstCaps* prefs = gst_caps_copy(rtpCaps);
  gst_caps_set_simple(prefs, "packetization-mode", G_TYPE_STRING, "1", nullptr);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", prefs, nullptr);
  // Lost packets are sent again on request (RTX), which repairs most losses well before a
  // keyframe could.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(trans), "do-nack") != nullptr) {
    g_object_set(trans, "do-nack", TRUE, nullptr);
  }
  gst_caps_unref(prefs);
  gst_caps_unref(rtpCaps);
  gst_object_unref(trans);

  track = std::make_shared<H264Track::Impl>();
  track->appsrc = GST_ELEMENT(gst_object_ref(src));
  track->pipeline = pipeline;
  track->ssrc = ssrc;
  if (playoutDelayID >= 1 && playoutDelayID <= 14) {
    GstPad* out = gst_element_get_static_pad(pay, "src");
    AddPlayoutDelay(out, playoutDelayID, track->playoutTens);
    gst_object_unref(out);
  }
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  CatchKeyFrameRequests(srcPad, track);
  gst_object_unref(srcPad);
  if (std::getenv("TESSARAN_LATENCY_TRACE") != nullptr) {
    track->trace = std::make_shared<PushTrace>();
    traceVideoPath(pipeline, pay, track->trace);
  }
  return {};
}

void KeepReportsFresh(GstElement* webrtc) {
  // The round trip a receiver report gives runs from our last sender report, through the
  // queue in front of the link as that report found it: with the stack's usual interval of
  // several seconds between sender reports, it tells of a queue that has long drained (or
  // grown). A report every quarter of a second costs a few hundred bytes a second.
  constexpr guint64 kReportInterval = 250 * GST_MSECOND;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  GstElement* rtpbin = nullptr;
  while (rtpbin == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "rtpbin") == 0) {
      rtpbin = GST_ELEMENT(gst_object_ref(e));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (rtpbin == nullptr) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (session != nullptr) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), "rtcp-min-interval") != nullptr) {
      g_object_set(session, "rtcp-min-interval", kReportInterval, nullptr);
    }
    g_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

namespace {

// A syncing element holds each buffer until the clock reaches its timestamp. The host pushes
// every picture the moment it is read, so nothing in the session may wait: whatever element
// has a "sync" switch (clocksync, the sinks) gets it turned off.
void Unsync(GstElement* e) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "sync");
  if (spec != nullptr && spec->value_type == G_TYPE_BOOLEAN && (spec->flags & G_PARAM_WRITABLE)) {
    g_object_set(e, "sync", FALSE, nullptr);
  }
}

}  // namespace

void BoundRetransmissions(GstElement* pipeline) {
  // A request that comes later than this came through a queue in front of the link (or after
  // an outage): the packet, sent again, would only join that queue, and the loss it asks for
  // again with it. Under a full queue the requests for what the queue dropped made several
  // times the video's own rate. A keyframe on request repairs what is not sent again. The
  // window is in time, not packets: at a high bit rate the stack's 100 packets last only 100 ms.
  g_signal_connect(pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer) {
                     GstElementFactory* f = gst_element_get_factory(e);
                     if (f == nullptr || g_strcmp0(GST_OBJECT_NAME(f), "rtprtxsend") != 0) return;
                     g_object_set(e, "max-size-time", static_cast<guint>(kRetransmitWindowMs),
                                  "max-size-packets", 0u, nullptr);
                   }),
                   nullptr);
}

void KeepUnsynced(GstElement* pipeline) {
  // webrtcbin adds elements of its own at any time (its clocksync, for one, only once the
  // descriptions are applied), so each element is caught as it is added at any depth; the
  // elements already there are handled once, after the handler is in place.
  g_signal_connect(pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer) { Unsync(e); }),
                   nullptr);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (;;) {
    GstIteratorResult r = gst_iterator_next(it, &item);
    if (r == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(it);
      continue;
    }
    if (r != GST_ITERATOR_OK) break;
    Unsync(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

H264Track::Impl::~Impl() {
  if (appsrc != nullptr) gst_object_unref(appsrc);
}

void H264Track::Impl::KeyFrameAsked() {
  std::function<void()> fn;
  {
    std::lock_guard lock(askMu);
    fn = onKeyFrameAsked;
  }
  if (fn) fn();
}

GstClockTime H264Track::Impl::RunningTime() {
  GstClock* clock = gst_element_get_clock(pipeline);
  if (clock == nullptr) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipeline);
  return now > base ? now - base : 0;
}

Error H264Track::WriteSample(const std::uint8_t* data, std::size_t size,
                             std::chrono::nanoseconds duration) {
  auto& d = *impl_;
  if (size == 0) return {};
  std::lock_guard lock(d.mu);
  if (d.closed) return Error("traccia chiusa");
  // Each sample is stamped with the pipeline's running time at its push, never ahead of it:
  // the RTP clock then follows real time for the receiver's jitter buffer, and no element
  // could have a reason to hold the sample. Equal stamps are kept rather than pushed ahead.
  GstClockTime now = d.RunningTime();
  if (d.last != GST_CLOCK_TIME_NONE && now < d.last) now = d.last;
  d.last = now;
  GstBuffer* buf = gst_buffer_new_memdup(data, size);
  GST_BUFFER_PTS(buf) = now;
  GST_BUFFER_DTS(buf) = now;
  GST_BUFFER_DURATION(buf) =
      duration.count() > 0 ? static_cast<GstClockTime>(duration.count()) : GST_CLOCK_TIME_NONE;
  if (d.trace) d.trace->Pushed();
  GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(d.appsrc), buf);
  if (ret != GST_FLOW_OK) {
    return Error(fmt::format("scrittura campione: {}", gst_flow_get_name(ret)));
  }
  return {};
}

}  // namespace tessaran::webrtcagent
