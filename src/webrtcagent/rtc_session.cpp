// The peer session on webrtcbin: the pipeline of one viewer, answering its offer, trickled
// candidates both ways, and the orderly close.
//
// webrtcbin runs its signals (candidates, states, data channels, promise replies) on a thread
// of its own and needs no main loop; the bus is drained by a sync handler. Setting the pipeline
// to NULL stops every thread of the stack, which is how Close() guarantees that no callback
// runs once it has returned.
#include <nice/agent.h>

#include <algorithm>

#include "pin_proof.h"
#include "session_impl.h"

namespace tessaran::webrtcagent {

PeerSession::PeerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  track_ = std::make_shared<H264Track>(impl_->track);
}

PeerSession::~PeerSession() { Close(); }

GstElement* SessionPipeline(const PeerSession& session) { return session.impl_->pipeline; }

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
  d->guard->impl = d;
  d->cb = std::move(callbacks);
  d->remoteMids = info.mids;

  d->pipeline = gst_pipeline_new("tessaran-session");
  gst_object_ref_sink(d->pipeline);
  KeepUnsynced(d->pipeline);
  BoundRetransmissions(d->pipeline);
  d->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (d->webrtc == nullptr) {
    gst_sdp_message_free(offer);
    res.err = Error("elementi GStreamer mancanti (appsrc, rtph264pay, webrtcbin)");
    return res;
  }
  gst_bin_add(GST_BIN(d->pipeline), d->webrtc);
  gst_util_set_object_arg(G_OBJECT(d->webrtc), "bundle-policy", "max-bundle");
  d->iceCfg = ConfigureIce(d->webrtc, ice, d->tunnels);
  {
    GstWebRTCICE* iceAgent = nullptr;
    g_object_get(d->webrtc, "ice-agent", &iceAgent, nullptr);
    if (iceAgent != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent") != nullptr) {
      g_object_get(iceAgent, "agent", &d->nice, nullptr);
    }
    if (iceAgent != nullptr) gst_object_unref(iceAgent);
  }
  if (d->nice != nullptr) {
    d->niceHandlerIDs.push_back(g_signal_connect(
        d->nice, "new-candidate-full", G_CALLBACK(+[](NiceAgent*, NiceCandidate* c, gpointer s) {
          static_cast<Impl*>(s)->OnLocalCandidateFull(c);
        }),
        d));
    d->niceHandlerIDs.push_back(g_signal_connect(d->nice, "candidate-gathering-done",
                                                 G_CALLBACK(+[](NiceAgent*, guint, gpointer s) {
                                                   static_cast<Impl*>(s)->OnGatheringDone();
                                                 }),
                                                 d));
    d->niceHandlerIDs.push_back(g_signal_connect(
        d->nice, "new-selected-pair-full",
        G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer s) {
          static_cast<Impl*>(s)->OnSelectedPair(l, r);
        }),
        d));
  }
  if (Error err =
          BuildVideoPath(d->pipeline, d->webrtc, info.payload, info.playoutDelayID, d->track)) {
    gst_sdp_message_free(offer);
    res.err = err;
    return res;
  }

  if (d->cb.onKeyFrameRequest) {
    std::lock_guard lock(d->track->askMu);
    d->track->onKeyFrameAsked = d->cb.onKeyFrameRequest;
  }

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
  d->handlerIDs.push_back(g_signal_connect(d->webrtc, "notify::ice-connection-state",
                                           G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer s) {
                                             static_cast<Impl*>(s)->OnIceState();
                                           }),
                                           d));
  d->handlerIDs.push_back(
      g_signal_connect(d->webrtc, "on-data-channel",
                       G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer s) {
                         static_cast<Impl*>(s)->OnDataChannel(ch);
                       }),
                       d));

  // The bus is never polled: its messages are dropped (and, as a dropping sync handler must,
  // released) as they are posted. The SCTP error that a vanished browser leaves is an ordinary
  // end of the session, and the end of its data channels.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(d->pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer s) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          const char* from = GST_MESSAGE_SRC(msg) != nullptr ? GST_MESSAGE_SRC_NAME(msg) : nullptr;
          if (from != nullptr && g_str_has_prefix(from, "sctp")) {
            Impl::WithImpl(s, [](Impl& d) { d.OnSctpLost(); });
          } else {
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
      d->GuardRef(), [](gpointer p) { Impl::GuardUnref(p); });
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

  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
  {
    PromiseWait p;
    g_signal_emit_by_name(d->webrtc, "set-remote-description", remote, p.Get());
    gst_webrtc_session_description_free(remote);
    if (Error err = p.Wait("applicazione dell'offerta", nullptr)) return fail(err);
  }

  d->payload = info.payload;
  d->playoutDelayID = info.playoutDelayID;
  d->remoteFingerprint = OfferFingerprint(offerSDP);
  d->remoteUfrag = OfferIceUfrag(offerSDP);
  d->remoteSessionID = OfferSessionID(offerSDP);
  if (Error err = d->AnswerAppliedOffer(res.answerSDP)) return fail(err);
  d->WatchDtls();
  res.session = std::move(session);
  return res;
}

// Creates the answer to the offer just applied, completes it and applies it.
Error PeerSession::Impl::AnswerAppliedOffer(std::string& answerSDP) {
  GstWebRTCSessionDescription* answer = nullptr;
  {
    PromiseWait p;
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, p.Get());
    const GstStructure* reply = nullptr;
    if (Error err = p.Wait("creazione della risposta", &reply)) return err;
    if (reply != nullptr) {
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    if (answer == nullptr) return Error("creazione della risposta: nessuna risposta");
  }
  {
    std::lock_guard lock(mu);
    localMids.clear();
    for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); i++) {
      GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, i));
      const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
      localMids.emplace_back(mid != nullptr ? mid : "");
      // The track's stream and track ids, which webrtcbin only writes once it knows the SSRC.
      if (g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 &&
          gst_sdp_media_get_attribute_val(media, "msid") == nullptr) {
        std::string msid = fmt::format("{} {}", H264Track::kStreamID, H264Track::kTrackID);
        gst_sdp_media_add_attribute(media, "msid", msid.c_str());
      }
      // The extension the video packets carry (see BuildVideoPath), under the offer's id.
      if (playoutDelayID != 0 && g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 &&
          ExtensionID(media, kPlayoutDelayURI) == 0) {
        std::string extmap = fmt::format("{} {}", playoutDelayID, kPlayoutDelayURI);
        gst_sdp_media_add_attribute(media, "extmap", extmap.c_str());
      }
    }
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  answerSDP = text != nullptr ? text : "";
  g_free(text);
  PromiseWait p;
  g_signal_emit_by_name(webrtc, "set-local-description", answer, p.Get());
  gst_webrtc_session_description_free(answer);
  if (Error err = p.Wait("applicazione della risposta", nullptr)) return err;
  KeepReportsFresh(webrtc);
  return {};
}

Error PeerSession::Impl::CheckReoffer(const std::string& offerSDP, GstSDPMessage** parsed) {
  OfferInfo info;
  GstSDPMessage* offer = nullptr;
  if (Error err = ParseOffer(offerSDP, info, &offer)) return err;
  // Only the viewer's own connection with new ICE credentials: the same session of the SDP
  // (a new peer connection of the same viewer, with the same certificate, has a new one), its
  // certificate, its media as first agreed, a new user fragment.
  const std::string ufrag = OfferIceUfrag(offerSDP);
  std::string current;
  bool sameMids = false;
  {
    std::lock_guard lock(mu);
    current = remoteUfrag;
    sameMids = info.mids == remoteMids;
  }
  Error refused;
  if (remoteSessionID.empty() || remoteSessionID != OfferSessionID(offerSDP)) {
    refused = Error("un'altra connessione del viewer");
  } else if (remoteFingerprint.empty() || !OfferCarriesFingerprint(offerSDP, remoteFingerprint)) {
    refused = Error("certificato diverso da quello della sessione");
  } else if (info.payload != payload || !sameMids) {
    refused = Error("media diversi da quelli della sessione");
  } else if (ufrag.empty() || ufrag == current) {
    refused = Error("credenziali ICE invariate");
  }
  if (refused || parsed == nullptr) {
    gst_sdp_message_free(offer);
  } else {
    *parsed = offer;
  }
  return refused;
}

bool PeerSession::RestartsIce(const std::string& offerSDP) {
  return !impl_->closing && !impl_->CheckReoffer(offerSDP, nullptr);
}

PeerSession::Result PeerSession::Reanswer(const std::string& offerSDP) {
  Result res;
  auto& d = *impl_;
  std::lock_guard lock(d.reofferMu);
  if (d.closing) {
    res.err = Error("sessione chiusa");
    return res;
  }
  GstSDPMessage* offer = nullptr;
  if (Error err = d.CheckReoffer(offerSDP, &offer)) {
    res.err = err;
    return res;
  }
  const std::string ufrag = OfferIceUfrag(offerSDP);
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
  {
    PromiseWait p;
    g_signal_emit_by_name(d.webrtc, "set-remote-description", remote, p.Get());
    gst_webrtc_session_description_free(remote);
    if (Error err = p.Wait("applicazione della nuova offerta", nullptr)) {
      res.err = err;
      return res;
    }
  }
  if (Error err = d.AnswerAppliedOffer(res.answerSDP)) {
    res.err = err;
    return res;
  }
  {
    std::lock_guard stateLock(d.mu);
    d.remoteUfrag = ufrag;
    // A failure of the new attempt is reported again.
    d.iceFailed = false;
  }
  return res;
}

Error PeerSession::AddRemoteCandidate(const std::string& candidate,
                                      const std::optional<std::string>& sdpMid,
                                      std::optional<std::uint16_t> sdpMLineIndex) {
  auto& d = *impl_;
  if (d.closing) return Error("sessione chiusa");
  std::string_view line = candidate;
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  // What the viewer sends is checked whole before the ICE agent parses it.
  if (std::string why = RemoteCandidateProblem(line); !why.empty()) {
    std::string shown(line.substr(0, 120));
    for (char& c : shown) {
      if (!g_ascii_isprint(c)) c = '?';
    }
    return Error(fmt::format("candidato ICE scartato ({}): {}", why, shown));
  }
  std::string addr = CandidateAddress(line);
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

namespace {

// One value of a stats record, whatever numeric type the stack gave it.
bool statNumber(const GstStructure* s, const char* field, double& out) {
  const GValue* v = gst_structure_get_value(s, field);
  if (v == nullptr) return false;
  GValue d = G_VALUE_INIT;
  g_value_init(&d, G_TYPE_DOUBLE);
  const bool ok =
      g_value_type_transformable(G_VALUE_TYPE(v), G_TYPE_DOUBLE) && g_value_transform(v, &d);
  if (ok) out = g_value_get_double(&d);
  g_value_unset(&d);
  return ok;
}

std::int64_t statCount(const GstStructure* s, const char* field) {
  double v = -1;
  return statNumber(s, field, v) ? static_cast<std::int64_t>(v) : -1;
}

}  // namespace

PeerSession::RtcpStats PeerSession::ReadRtcpStats() {
  RtcpStats out;
  auto& d = *impl_;
  if (d.closing || d.webrtc == nullptr) return out;
  const guint videoSSRC = d.track ? d.track->ssrc : 0;
  PromiseWait p;
  g_signal_emit_by_name(d.webrtc, "get-stats", nullptr, p.Get());
  const GstStructure* reply = nullptr;
  if (p.Wait("statistiche", &reply) || reply == nullptr) return out;
  // The video and its retransmissions are two sources with records of their own: the reports
  // about the video tell of the link, the bytes of both are what the link has to carry.
  auto isVideo = [videoSSRC](const GstStructure* st) {
    guint ssrc = 0;
    return videoSSRC == 0 || !gst_structure_get_uint(st, "ssrc", &ssrc) || ssrc == videoSSRC;
  };
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; i++) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
    if (!gst_structure_get_enum(st, "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                reinterpret_cast<gint*>(&type))) {
      continue;
    }
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && isVideo(st)) {
      double x = 0;
      if (statNumber(st, "round-trip-time", x) && x > 0) out.rttMs = x * 1000;
      if (statNumber(st, "jitter", x) && x >= 0) out.jitterMs = x * 1000;
      // The stack keeps the report's interarrival jitter (in RTP clock units) and its timing
      // only in its own record of the source.
      const GstStructure* src = nullptr;
      if (gst_structure_get(st, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &src, nullptr) &&
          src != nullptr) {
        if (out.jitterMs < 0 && statNumber(src, "rb-jitter", x) && x >= 0) out.jitterMs = x / 90.0;
        out.reportedSeq = statCount(src, "rb-exthighestseq");
        // The report's arrival here: the sender report it answers, how long the viewer held
        // that, and the round trip since (all in 1/65536 s).
        const std::int64_t lsr = statCount(src, "rb-lsr"), dlsr = statCount(src, "rb-dlsr");
        const std::int64_t rtt = statCount(src, "rb-round-trip");
        if (lsr > 0 && dlsr >= 0 && rtt > 0) out.reportClock = (lsr + dlsr + rtt) & 0xFFFFFFFF;
        gst_structure_free(const_cast<GstStructure*>(src));
      }
      if (statNumber(st, "fraction-lost", x) && x >= 0) out.lossPct = x * 100;
      out.packetsLost = statCount(st, "packets-lost");
    } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      if (const std::int64_t bytes = statCount(st, "bytes-sent"); bytes >= 0) {
        out.bytesSent = std::max<std::int64_t>(out.bytesSent, 0) + bytes;
      }
      if (!isVideo(st)) continue;
      out.nacks = statCount(st, "nack-count");
      out.plis = statCount(st, "pli-count");
      out.firs = statCount(st, "fir-count");
      out.retransmitted = statCount(st, "retransmitted-packets-sent");
      out.videoBytes = statCount(st, "bytes-sent");
      out.videoPackets = statCount(st, "packets-sent");
    }
  }
  return out;
}

void PeerSession::SetPlayoutDelay(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  if (!impl_ || !impl_->track) return;
  auto tens = [](std::chrono::milliseconds ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms.count() / 10, 0, 0xFFF));
  };
  const int lo = tens(min), hi = std::max(lo, tens(max));
  impl_->track->playoutTens->store((lo << 12) | hi, std::memory_order_relaxed);
}

void PeerSession::Close() {
  if (!impl_) return;
  auto& d = *impl_;
  std::lock_guard closeLock(d.closeMu);
  if (d.closing.exchange(true)) return;
  {
    std::lock_guard lock(d.guard->mu);
    d.guard->impl = nullptr;
  }
  if (d.track) {
    std::lock_guard lock(d.track->mu);
    d.track->closed = true;
    d.track->pipeline = nullptr;
  }
  if (d.track) {
    std::lock_guard lock(d.track->askMu);
    d.track->onKeyFrameAsked = nullptr;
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
  // Nothing of the stack uses them any more.
  d.tunnels.clear();
  if (d.webrtc != nullptr) {
    for (gulong id : d.handlerIDs) g_signal_handler_disconnect(d.webrtc, id);
  }
  d.handlerIDs.clear();
  if (d.nice != nullptr) {
    for (gulong id : d.niceHandlerIDs) g_signal_handler_disconnect(d.nice, id);
  }
  d.niceHandlerIDs.clear();
  if (d.dtls != nullptr && d.dtlsHandlerID != 0)
    g_signal_handler_disconnect(d.dtls, d.dtlsHandlerID);
  d.dtlsHandlerID = 0;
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
