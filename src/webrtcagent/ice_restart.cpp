// An ICE restart of the running session: the viewer's network changed, and its new offer on the
// same peer connection (its certificate, new ICE credentials) is answered on that connection.
// The admission, the data channels and the capture go on; only the path is negotiated again.
#include "log_throttle.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

// A viewer whose network really changes restarts a few times at most; more is someone keeping
// the host busy.
constexpr std::size_t kMaxRestarts = 5;
constexpr auto kRestartWindow = std::chrono::seconds(60);

}  // namespace

bool HostAgent::restartIceInPlace(const std::string& sdp) {
  std::shared_ptr<PeerConnection> conn;
  const auto now = Clock::now();
  {
    std::lock_guard lock(sessMu);
    conn = pc;
  }
  // Not a restart of this connection (a new peer connection, which needs what any offer needs).
  if (!conn || !conn->RestartsIce(sdp)) return false;
  bool hostSideChanged = false;
  {
    std::lock_guard lock(sessMu);
    if (pc != conn) return false;
    // The host's signalling broke too, and the viewer's reports stopped with it: the path is
    // gone on this side, and only a new connection gathers the host's new addresses.
    hostSideChanged = hostSignalLostAt != Clock::time_point{} && viewerStatsAt <= hostSignalLostAt;
  }
  if (hostSideChanged) {
    askForNewOffer("rete dell'host cambiata durante la sessione (signaling interrotto)");
    return true;
  }
  {
    std::lock_guard lock(sessMu);
    if (pc != conn) return false;
    std::erase_if(iceRestartsAt, [&](Clock::time_point t) { return now - t >= kRestartWindow; });
    if (iceRestartsAt.size() >= kMaxRestarts) {
      if (auto more = candidateLog->Allow(now)) {
        log::Printf("[host] Riavvio ICE ignorato: già {} nell'ultimo minuto{}", kMaxRestarts,
                    *more);
      }
      return true;
    }
  }
  std::string answerSDP;
  if (Error err = conn->Reanswer(sdp, answerSDP)) {
    // The stack could not take it: a new peer connection is what the viewer tries next.
    log::Printf("[host] Riavvio ICE del viewer non riuscito: {}", err.Text());
    return true;
  }
  {
    std::lock_guard lock(sessMu);
    // The session may have ended meanwhile: its answer no longer matters.
    if (pc != conn) return true;
    iceRestartsAt.push_back(now);
  }
  log::Print(
      "[host] Riavvio ICE del viewer: nuova risposta sulla stessa connessione (senza nuovo PIN)");
  protocol::SignalMessage answer;
  answer.Type = "answer";
  answer.SDP = std::move(answerSDP);
  (void)sendSignal(answer);
  return true;
}

}  // namespace tessaran::webrtcagent
