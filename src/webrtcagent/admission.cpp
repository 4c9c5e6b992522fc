// Admission of viewers: who may drive the PC (the PIN or its proof, the lockout of wrong PINs
// per address, the question to the person at the PC), a newcomer that waits for admission while
// the current viewer goes on, and the offer that an admission lets through.
#include "input.h"
#include "notice.h"
#include "pin_lockout.h"
#include "pin_proof.h"
#include "text.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

// An address longer than this is not one (the relay's notices are bounded anyway).
constexpr std::size_t kMaxAddr = 64;
constexpr const char* kAuthRequired = "Autenticazione richiesta";

bool isLoopback(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

void HostAgent::handleSignal(const ContextPtr& ctx, const protocol::SignalMessage& msg) {
  std::lock_guard admission(admitMu);
  const std::string& t = msg.Type;
  if (t == "bye" || t == "peer_left") {
    viewerLeft(msg);
  } else if (t == "peer_joined" || t == "peer_ready") {
    viewerJoined(msg);
  } else if (t == "auth") {
    handleAuth(msg);
  } else if (t == "offer") {
    handleOffer(ctx, msg);
  } else if (t == "ice") {
    // A waiting viewer has no peer connection here.
    if (!msg.Pending) handleRemoteCandidate(msg);
  } else if (t == "ice_servers") {
    handleRelayIceServers(msg);
  }
}

std::string HostAgent::describeAddr(const std::string& addr) const {
  if (addr.empty()) {
    return opts.SignalingURL.rfind("ws://127.0.0.1:", 0) == 0 ? "questa rete locale"
                                                              : "un indirizzo sconosciuto";
  }
  if (isLoopback(addr)) return "questo PC (" + addr + ")";
  return addr;
}

void HostAgent::viewerJoined(const protocol::SignalMessage& msg) {
  const std::string addr = msg.Addr.size() <= kMaxAddr ? msg.Addr : "";
  if (msg.Pending) {
    // A newcomer while a viewer holds the session: the session goes on until the newcomer is
    // admitted. A newer newcomer replaces an older one.
    log::Printf(
        "[host] Nuovo viewer da {} in attesa di autenticazione: la sessione in corso "
        "continua",
        describeAddr(addr));
    const bool withdraw = pending.askId != 0;
    pending = ViewerSlot{true, addr, {}, {}, 0};
    if (withdraw) screenNotice->CancelAsk();
    sendChallenge(true);
    return;
  }
  if (viewerBackAfterReconnect()) return;
  log::Print("[host] Viewer connesso al signaling, in attesa di autenticazione...");
  closeSession();
  const bool withdraw = current.askId != 0;
  // The relay promotes the waiting viewer once the current one has left.
  const bool promoted =
      pending.present && (addr.empty() || pending.addr.empty() || addr == pending.addr);
  if (promoted) {
    current = std::exchange(pending, ViewerSlot{});
    if (current.addr.empty()) current.addr = addr;
  } else {
    current = ViewerSlot{true, addr, {}, {}, 0};
  }
  if (withdraw) screenNotice->CancelAsk();
  // Also after a promotion: a proof sent while the viewer was still waiting went to the
  // waiting slot, which is gone.
  sendChallenge(false);
}

void HostAgent::viewerLeft(const protocol::SignalMessage& msg) {
  const bool left = msg.Type == "peer_left";
  ViewerSlot& slot = msg.Pending ? pending : current;
  const bool withdraw = slot.askId != 0;
  if (left) {
    slot = ViewerSlot{};
  } else {
    slot.nonce.clear();
    slot.fingerprint.clear();
    slot.askId = 0;
  }
  if (withdraw) screenNotice->CancelAsk();
  // A waiting viewer that goes leaves the session alone.
  if (msg.Pending) return;
  // A viewer that leaves says "bye" and the relay then reports "peer_left": one line.
  if (closeSession())
    log::Print("[host] Sessione remota chiusa dal viewer (cattura GPU arrestata).");
}

void HostAgent::sendChallenge(bool toPending) {
  if (opts.PIN.empty()) return;
  protocol::SignalMessage m;
  m.Type = "auth_challenge";
  m.Nonce = NewNonce();
  m.Pending = toPending;
  if (m.Nonce.empty()) return;  // no random source: only the PIN itself can be checked
  ViewerSlot& slot = toPending ? pending : current;
  slot.present = true;
  slot.nonce = m.Nonce;
  (void)sendSignal(m);
}

void HostAgent::sendAuthFail(bool toPending, const std::string& reason) {
  protocol::SignalMessage reply;
  reply.Type = "auth_fail";
  reply.Reason = reason;
  reply.Pending = toPending;
  (void)sendSignal(reply);
}

void HostAgent::handleAuth(const protocol::SignalMessage& msg) {
  const bool isPending = msg.Pending;
  ViewerSlot& slot = isPending ? pending : current;
  slot.present = true;
  // A nonce answers one proof, right or wrong.
  const std::string nonce = std::exchange(slot.nonce, std::string());
  if (!opts.PIN.empty()) {
    const auto now = Clock::now();
    if (const auto left = lockout->LockedFor(slot.addr, now); left > Clock::duration::zero()) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(left).count();
      sendAuthFail(isPending,
                   fmt::format("Troppi tentativi con PIN errato: riprova più tardi (tra {} s)",
                               std::max<std::int64_t>(1, wait)));
      sendChallenge(isPending);
      return;
    }
    const bool hasProof = !msg.Proof.empty();
    if ((!hasProof && msg.PIN.empty()) || (hasProof && nonce.empty())) {
      // Nothing to check (no PIN typed, or a proof of no challenge of ours): not a guess.
      sendAuthFail(isPending, kAuthRequired);
      sendChallenge(isPending);
      return;
    }
    const bool ok = hasProof ? ValidFingerprint(msg.Fingerprint) &&
                                   text::EqualConstantTime(
                                       msg.Proof, PINProof(opts.PIN, nonce, msg.Fingerprint))
                             : text::EqualConstantTime(msg.PIN, opts.PIN);
    if (!ok) {
      log::Printf("[host] Tentativo di connessione rifiutato: PIN errato (viewer da {})",
                  describeAddr(slot.addr));
      sendAuthFail(isPending, "PIN non corretto");
      const auto lock = lockout->Failure(slot.addr, now);
      if (lock > Clock::duration::zero()) {
        log::Printf("[host] Troppi tentativi con PIN errato ({}) da {}: accesso bloccato per {} s",
                    lockout->Failures(slot.addr, now), describeAddr(slot.addr),
                    std::chrono::ceil<std::chrono::seconds>(lock).count());
      }
      sendChallenge(isPending);
      return;
    }
    lockout->Success(slot.addr);
    slot.fingerprint = hasProof ? msg.Fingerprint : std::string();
  }
  admitOrAsk(isPending);
}

void HostAgent::admitOrAsk(bool isPending) {
  if (!opts.Ask) {
    admit(isPending);
    return;
  }
  ViewerSlot& slot = isPending ? pending : current;
  ViewerSlot& other = isPending ? current : pending;
  if (!screenNotice->Available()) {
    log::Print("[host] Nessuno schermo su cui chiedere il consenso: viewer rifiutato (-ask)");
    sendAuthFail(isPending, "Nessuno al PC può consentire l'accesso (schermo non disponibile)");
    return;
  }
  // One question at a time: a viewer still waiting for one is told that it went.
  if (other.askId != 0) {
    other.askId = 0;
    sendAuthFail(!isPending, "Un altro viewer ha chiesto l'accesso: riprovare più tardi");
  }
  slot.askId = ++askSeq;
  const std::string from = describeAddr(slot.addr);
  log::Printf("[host] In attesa che la persona al PC consenta l'accesso al viewer da {}...", from);
  // The notice's thread is joined before the agent goes (see ~HostAgent).
  screenNotice->Ask(from, hooks.Time.AskTimeout, [this, id = slot.askId](notice::Notice::Answer a) {
    askAnswered(id, a == notice::Notice::Answer::Allowed, a == notice::Notice::Answer::TimedOut);
  });
}

void HostAgent::askAnswered(std::uint64_t id, bool allowed, bool timedOut) {
  std::lock_guard admission(admitMu);
  bool isPending;
  if (current.askId == id) {
    isPending = false;
  } else if (pending.askId == id) {
    isPending = true;
  } else {
    return;  // withdrawn: the viewer left or another one asked
  }
  ViewerSlot& slot = isPending ? pending : current;
  slot.askId = 0;
  if (!allowed) {
    slot.fingerprint.clear();
    const std::string why =
        timedOut
            ? fmt::format("Nessuna risposta dalla persona al PC entro {} s: accesso negato",
                          std::chrono::ceil<std::chrono::seconds>(hooks.Time.AskTimeout).count())
            : std::string("La persona al PC ha rifiutato l'accesso");
    log::Printf("[host] Viewer da {} non ammesso: {}", describeAddr(slot.addr), why);
    sendAuthFail(isPending, why);
    return;
  }
  admit(isPending);
}

void HostAgent::admit(bool isPending) {
  if (isPending) {
    // The newcomer takes over: the session of the viewer that held it ends first.
    const bool withdraw = current.askId != 0;
    current = std::exchange(pending, ViewerSlot{});
    closeSession(true);
    if (withdraw) screenNotice->CancelAsk();
  }
  const input::ScreenSize size = input::GetScreenSize();
  {
    std::lock_guard lock(sessMu);
    authed = true;
  }
  const std::string from = describeAddr(current.addr);
  log::Printf("[host] Viewer autenticato. Avvio negoziazione WebRTC P2P ({}x{} @ {}fps, {})...",
              size.Width, size.Height, opts.FPS, opts.Encoder);
  log::Printf("[host] PC controllato da remoto: viewer da {}", from);
  screenNotice->ShowSession(from, [this] { endedAtThePC(); });
  protocol::SignalMessage reply;
  reply.Type = "auth_ok";
  reply.HostName = hostName;
  reply.Width = size.Width;
  reply.Height = size.Height;
  reply.Encoder = opts.Encoder;
  reply.FPS = opts.FPS;
  reply.Pending = isPending;
  (void)sendSignal(reply);
}

void HostAgent::handleOffer(const ContextPtr& ctx, const protocol::SignalMessage& msg) {
  if (msg.Pending) {
    sendAuthFail(true, kAuthRequired);
    sendChallenge(true);
    return;
  }
  bool admitted;
  {
    std::lock_guard lock(sessMu);
    admitted = authed;
  }
  const bool open = opts.PIN.empty() && !opts.Ask;
  if (!admitted && !open) {
    sendAuthFail(false, kAuthRequired);
    sendChallenge(false);
    return;
  }
  // The viewer's network changed: its connection restarts ICE, and goes on.
  if ((admitted || open) && restartIceInPlace(msg.SDP)) return;
  // The certificate proven with the PIN must be the one of this offer, also of a later one (a
  // new peer connection after a failure): a proof cannot be lifted onto another connection.
  const std::string& fingerprint = current.fingerprint;
  if (!fingerprint.empty() && !OfferCarriesFingerprint(msg.SDP, fingerprint)) {
    log::Printf("[host] Offerta rifiutata: il certificato non è quello autenticato (viewer da {})",
                describeAddr(current.addr));
    {
      std::lock_guard lock(sessMu);
      authed = false;
    }
    sendAuthFail(false, kAuthRequired);
    sendChallenge(false);
    return;
  }
  if (Error err = startWebRTC(ctx, msg.SDP)) {
    log::Printf("[host] Errore avvio WebRTC: {}", err.Text());
    protocol::SignalMessage reply;
    reply.Type = "bye";
    reply.Reason = err.Text();
    (void)sendSignal(reply);
    return;
  }
  const std::string from = describeAddr(current.addr);
  if (!admitted) log::Printf("[host] PC controllato da remoto: viewer da {}", from);
  screenNotice->ShowSession(from, [this] { endedAtThePC(); });
}

void HostAgent::endedAtThePC() {
  std::lock_guard admission(admitMu);
  if (!closeSession()) return;
  log::Printf("[host] Sessione remota terminata dalla persona al PC (viewer da {})",
              describeAddr(current.addr));
  current.nonce.clear();
  current.fingerprint.clear();
  protocol::SignalMessage bye;
  bye.Type = "bye";
  bye.Reason = "Sessione terminata dalla persona al PC";
  (void)sendSignal(bye);
}

}  // namespace tessaran::webrtcagent
