// What the stack reports on a peer session, on its own threads: gathered candidates, the
// chosen pair, ICE and connection states, the DTLS transport's and the SCTP association's end,
// and the data channels the viewer opens.
#include <nice/agent.h>

#include "session_impl.h"

namespace tessaran::webrtcagent {

std::string_view PeerSession::Impl::TypeName(NiceCandidateType t) {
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

std::string PeerSession::Impl::Describe(const NiceCandidate* c) {
  char addr[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, addr);
  const bool v6 = nice_address_ip_version(&c->addr) == 6;
  return fmt::format("{} {} {}{}{}:{}", TypeName(c->type),
                     c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp", v6 ? "[" : "",
                     addr, v6 ? "]" : "", nice_address_get_port(&c->addr));
}

void PeerSession::Impl::OnLocalCandidateFull(const NiceCandidate* c) {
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

void PeerSession::Impl::OnGatheringDone() {
  if (closing) return;
  GatheredCandidates g;
  {
    std::lock_guard lock(mu);
    g = gathered;
  }
  log::Printf("[webrtc] Candidati ICE locali: host {}, srflx {}, relay {}", g.host, g.srflx,
              g.relay);
}

void PeerSession::Impl::OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote) {
  if (closing || local == nullptr || remote == nullptr) return;
  log::Printf("[webrtc] Coppia ICE scelta: locale {}, remota {}", Describe(local),
              Describe(remote));
}

void PeerSession::Impl::OnIceState() {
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

void PeerSession::Impl::OnCandidate(guint mline, const gchar* candidate) {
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

void PeerSession::Impl::OnState() {
  if (closing) return;
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &st, nullptr);
  ReportState(std::string(ConnectionStateName(st)));
}

// Each state once, and nothing after "closed" (a connection whose far side closed it does not
// come back; webrtcbin may still call it connected).
void PeerSession::Impl::ReportState(const std::string& name) {
  {
    std::lock_guard lock(mu);
    if (name == lastState || lastState == "closed") return;
    lastState = name;
  }
  if (cb.onConnectionState) cb.onConnectionState(name);
}

// The data channels cannot carry anything more: each reports its close once.
void PeerSession::Impl::CloseChannels() {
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
void PeerSession::Impl::OnDtlsState() {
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
void PeerSession::Impl::OnSctpLost() {
  if (closing) return;
  log::Print("[webrtc] Canali dati chiusi: associazione SCTP persa");
  CloseChannels();
}

// Watches the DTLS transport once the answer is applied (webrtcbin creates it with the
// transceivers).
void PeerSession::Impl::WatchDtls() {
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

void PeerSession::Impl::OnDataChannel(GstWebRTCDataChannel* ch) {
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

}  // namespace tessaran::webrtcagent
