// The peer session on webrtcbin: the pipeline of one viewer, answering its offer, trickled
// candidates both ways, and the orderly close.
//
// webrtcbin runs its signals (candidates, states, data channels, promise replies) on a thread
// of its own and needs no main loop; the bus is drained by a sync handler. Setting the pipeline
// to NULL stops every thread of the stack, which is how Close() guarantees that no callback
// runs once it has returned.
#include <nice/agent.h>

#include <algorithm>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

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
  IceConfigured iceCfg;
  GatheredCandidates gathered;  // guarded by mu
  bool iceFailed = false;       // guarded by mu

  // libnice's agent inside webrtcbin, for what it gathered and the pair it chose.
  NiceAgent* nice = nullptr;
  std::vector<gulong> niceHandlerIDs;

  // The DTLS transport under the video and the data channels (one, bundled): the browser's
  // close of its peer connection arrives here, while ICE goes on answering for a while.
  GstWebRTCDTLSTransport* dtls = nullptr;
  gulong dtlsHandlerID = 0;

  // The way in for handlers that may run on a thread the pipeline's stop does not join (the
  // SCTP stack's timers post to the bus from their own thread): Close() empties it first, and
  // waits for a handler that is inside.
  struct Guard {
    std::mutex mu;
    Impl* impl = nullptr;  // guarded by mu
  };
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();

  // A copy of the guard for a handler's user data, freed with the handler.
  gpointer GuardRef() { return new std::shared_ptr<Guard>(guard); }
  static void GuardUnref(gpointer p, GClosure* = nullptr) {
    delete static_cast<std::shared_ptr<Guard>*>(p);
  }
  template <typename Fn>
  static void WithImpl(gpointer p, Fn fn) {
    Guard& g = **static_cast<std::shared_ptr<Guard>*>(p);
    std::lock_guard lock(g.mu);
    if (g.impl != nullptr) fn(*g.impl);
  }

  ~Impl() {
    {
      std::lock_guard lock(guard->mu);
      guard->impl = nullptr;
    }
    if (dtls != nullptr) gst_object_unref(dtls);
    if (nice != nullptr) g_object_unref(nice);
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  static std::string_view TypeName(NiceCandidateType t) {
    switch (t) {
      case NICE_CANDIDATE_TYPE_HOST:
        return "host";
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        return "srflx";
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        return "prflx";
      case NICE_CANDIDATE_TYPE_RELAYED:
        return "relay";
    }
    return "?";
  }

  static std::string Describe(const NiceCandidate* c) {
    char addr[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, addr);
    const bool v6 = nice_address_ip_version(&c->addr) == 6;
    return fmt::format("{} {} {}{}{}:{}", TypeName(c->type),
                       c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp", v6 ? "[" : "",
                       addr, v6 ? "]" : "", nice_address_get_port(&c->addr));
  }

  void OnLocalCandidateFull(const NiceCandidate* c) {
    if (closing || c == nullptr) return;
    std::lock_guard lock(mu);
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST:
        gathered.host++;
        break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        gathered.srflx++;
        break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        gathered.prflx++;
        break;
      case NICE_CANDIDATE_TYPE_RELAYED:
        gathered.relay++;
        break;
    }
  }

  void OnGatheringDone() {
    if (closing) return;
    GatheredCandidates g;
    {
      std::lock_guard lock(mu);
      g = gathered;
    }
    log::Printf("[webrtc] Candidati ICE locali: host {}, srflx {}, relay {}", g.host, g.srflx,
                g.relay);
  }

  void OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote) {
    if (closing || local == nullptr || remote == nullptr) return;
    log::Printf("[webrtc] Coppia ICE scelta: locale {}, remota {}", Describe(local),
                Describe(remote));
  }

  void OnIceState() {
    if (closing) return;
    GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) return;
    GatheredCandidates g;
    {
      std::lock_guard lock(mu);
      if (iceFailed) return;
      iceFailed = true;
      g = gathered;
    }
    const std::string_view cause = IceFailureCause(iceCfg, g);
    log::Printf(
        "[webrtc] ICE non riuscito ({}): candidati host {}, srflx {}, relay {}; server TURN {}",
        cause, g.host, g.srflx, g.relay, iceCfg.turn);
    if (cb.onIceFailed) cb.onIceFailed(cause);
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
    ReportState(std::string(ConnectionStateName(st)));
  }

  // Each state once, and nothing after "closed" (a connection whose far side closed it does not
  // come back; webrtcbin may still call it connected).
  void ReportState(const std::string& name) {
    {
      std::lock_guard lock(mu);
      if (name == lastState || lastState == "closed") return;
      lastState = name;
    }
    if (cb.onConnectionState) cb.onConnectionState(name);
  }

  // The data channels cannot carry anything more: each reports its close once.
  void CloseChannels() {
    std::vector<std::shared_ptr<DataChannel::Impl>> open;
    {
      std::lock_guard lock(mu);
      open = channels;
    }
    for (auto& ch : open) {
      if (!ch->sessionClosed) ch->FireClose();
    }
  }

  // A browser that closes its peer connection sends a DTLS close_notify (after an SCTP abort);
  // webrtcbin keeps the connection "connected" as long as ICE answers, so the close is read
  // from the DTLS transport itself.
  void OnDtlsState() {
    if (closing || dtls == nullptr) return;
    GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(dtls, "state", &st, nullptr);
    if (st != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
        st != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
      return;
    }
    const bool closed = st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED;
    log::Printf("[webrtc] Trasporto DTLS {} dal viewer", closed ? "chiuso" : "fallito");
    CloseChannels();
    ReportState(closed ? "closed" : "failed");
  }

  // The SCTP association under the data channels is gone (an abort from the browser, or its
  // retransmissions gave up): the channels are closed, whatever webrtcbin says of them.
  void OnSctpLost() {
    if (closing) return;
    log::Print("[webrtc] Canali dati chiusi: associazione SCTP persa");
    CloseChannels();
  }

  // Watches the DTLS transport once the answer is applied (webrtcbin creates it with the
  // transceivers).
  void WatchDtls() {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (transceivers == nullptr) return;
    for (guint i = 0; i < transceivers->len && dtls == nullptr; i++) {
      auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(t, "sender", &sender, nullptr);
      if (sender == nullptr) continue;
      g_object_get(sender, "transport", &dtls, nullptr);
      gst_object_unref(sender);
    }
    g_array_unref(transceivers);
    if (dtls == nullptr) return;
    dtlsHandlerID = g_signal_connect_data(dtls, "notify::state",
                                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer s) {
                                            WithImpl(s, [](Impl& d) { d.OnDtlsState(); });
                                          }),
                                          GuardRef(), GuardUnref, GConnectFlags(0));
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
  d->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (d->webrtc == nullptr) {
    gst_sdp_message_free(offer);
    res.err = Error("elementi GStreamer mancanti (appsrc, rtph264pay, webrtcbin)");
    return res;
  }
  gst_bin_add(GST_BIN(d->pipeline), d->webrtc);
  gst_util_set_object_arg(G_OBJECT(d->webrtc), "bundle-policy", "max-bundle");
  d->iceCfg = ConfigureIce(d->webrtc, ice);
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
      // The extension the video packets carry (see BuildVideoPath), under the offer's id.
      if (info.playoutDelayID != 0 && g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 &&
          ExtensionID(media, kPlayoutDelayURI) == 0) {
        std::string extmap = fmt::format("{} {}", info.playoutDelayID, kPlayoutDelayURI);
        gst_sdp_media_add_attribute(media, "extmap", extmap.c_str());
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
  d->WatchDtls();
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
  PromiseWait p;
  g_signal_emit_by_name(d.webrtc, "get-stats", nullptr, p.Get());
  const GstStructure* reply = nullptr;
  if (p.Wait("statistiche", &reply) || reply == nullptr) return out;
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
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      double x = 0;
      if (statNumber(st, "round-trip-time", x) && x > 0) out.rttMs = x * 1000;
      if (statNumber(st, "jitter", x) && x >= 0) out.jitterMs = x * 1000;
      // The stack keeps the report's interarrival jitter (in RTP clock units) only in its own
      // record of the source.
      const GstStructure* src = nullptr;
      if (out.jitterMs < 0 &&
          gst_structure_get(st, "gst-rtpsource-stats", GST_TYPE_STRUCTURE, &src, nullptr) &&
          src != nullptr) {
        if (statNumber(src, "rb-jitter", x) && x >= 0) out.jitterMs = x / 90.0;
        gst_structure_free(const_cast<GstStructure*>(src));
      }
      if (statNumber(st, "fraction-lost", x) && x >= 0) out.lossPct = x * 100;
      out.packetsLost = statCount(st, "packets-lost");
    } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      out.nacks = statCount(st, "nack-count");
      out.plis = statCount(st, "pli-count");
      out.firs = statCount(st, "fir-count");
      out.retransmitted = statCount(st, "retransmitted-packets-sent");
      out.bytesSent = statCount(st, "bytes-sent");
    }
  }
  return out;
}

void PeerSession::SetPlayoutDelayMax(std::chrono::milliseconds max) {
  if (!impl_ || !impl_->track) return;
  const auto tens = static_cast<int>(std::clamp<std::int64_t>(max.count() / 10, 0, 0xFFF));
  impl_->track->playoutMaxTens->store(tens, std::memory_order_relaxed);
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
