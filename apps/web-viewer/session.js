// One viewing session: the connection to the host's relay, the PIN check, the WebRTC offer
// with a receive-only video transceiver and the "control" data channel, and trickle ICE both
// ways. The session reports what happens as events; retrying is the page's business.
//
// Once the video runs it needs the relay no more: when the signalling connection drops then,
// the session keeps its peer connection and registers again in the background.
import { certificateFingerprint, pinProof } from './authproof.js';

// A viewer cut off from the relay while its video runs registers again after at least this
// long, and only after a message from the host came since (the host reports every 2 s);
// without one within REJOIN_PROOF_MS the session is taken for ended.
const REJOIN_MIN_MS = 2000;
const REJOIN_PROOF_MS = 6000;
// A connection that worked and broke (another network, a new public address) first restarts
// ICE on the same peer connection (new credentials, a new offer the host answers in place: the
// admission, the data channel and the video go on), once it stays disconnected this long or at
// once when it fails. When that brings nothing within IN_PLACE_WAIT_MS, or the host asks (its
// own addresses changed), the connection is built again with a new offer while the relay is
// there. At most MAX_ICE_RESTARTS new connections in a row without getting connected.
const DISCONNECTED_RESTART_MS = 2000;
const IN_PLACE_WAIT_MS = 8000;
const MAX_ICE_RESTARTS = 3;
import {
  CHALLENGE_WAIT_MS, NEGOTIATION_TIMEOUT_MS, PING_INTERVAL_MS, TEXT, iceFailedText, lockSeconds,
  reconnectDelay,
} from './status.js';

const STATE_TEXT = {
  new: 'In preparazione',
  connecting: 'Avvio del video…',
  connected: 'Connesso',
  disconnected: 'Connessione interrotta',
  failed: 'Connessione non riuscita',
  closed: 'Connessione chiusa',
};

// The ICE servers a relay hands out ({"type":"ice_servers"}), kept only in the shape
// RTCPeerConnection takes, with every size bounded; anything else gives null.
export function iceServersFrom(list) {
  if (!Array.isArray(list) || list.length > 8) return null;
  const out = [];
  const str = (v) => typeof v === 'string' && v.length > 0 && v.length <= 512;
  for (const entry of list) {
    if (!entry || typeof entry !== 'object') return null;
    const urls = typeof entry.urls === 'string' ? [entry.urls] : entry.urls;
    if (!Array.isArray(urls) || urls.length === 0 || urls.length > 8) return null;
    if (!urls.every((u) => str(u) && /^(stun|stuns|turn|turns):/i.test(u))) return null;
    const server = { urls: [...urls] };
    if (entry.username !== undefined || entry.credential !== undefined) {
      if (!str(entry.username) || !str(entry.credential)) return null;
      server.username = entry.username;
      server.credential = entry.credential;
    }
    out.push(server);
  }
  return out;
}

// One certificate per page for every peer connection it makes: the PIN proof names its
// fingerprint, and the host then accepts only an offer with that fingerprint.
let certificatePromise = null;
export function viewerCertificate() {
  if (!certificatePromise) {
    certificatePromise = RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' })
      .catch((e) => {
        certificatePromise = null;
        throw e;
      });
  }
  return certificatePromise;
}

export function stateText(state) {
  return STATE_TEXT[state] ?? state;
}

// The signalling URL of the page's own host: ws(s)://<host>/ws.
export function localSignalingURL(loc = window.location) {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/ws`;
}

export class ViewerSession extends EventTarget {
  // options: { signalingURL, code, pin, iceServers, certificate, legacyPin }. pin is what the
  // person typed (empty when nothing); iceServers are the first ones to use, replaced by the
  // relay's list; certificate() gives the RTCCertificate of the peer connection; legacyPin lets a
  // host that sends no challenge have the PIN itself (only when the host is the page's server).
  constructor(options) {
    super();
    this.options = options;
    this.iceServers = options.iceServers ?? [];
    this.certificate = null;
    this.challengeTimer = 0;
    this.authSent = false;
    this.challenged = false;
    this.withheldPin = false;
    this.rejoinTimer = 0;
    this.rejoinAttempt = 0;
    this.signalingLost = false;
    this.lastControlAt = 0;
    this.ws = null;
    this.pc = null;
    this.control = null;
    this.pendingCandidates = [];
    this.remoteSet = false;
    this.closed = false;
    this.hostInfo = null;
    this.opened = false;
    this.pingTimer = 0;
    this.negotiationTimer = 0;
    this.everConnected = false;
    this.iceRestarts = 0;
    this.restarting = false;
    this.disconnectedTimer = 0;
    // An ICE restart on the current connection was tried since it was last connected.
    this.inPlaceTried = false;
    this.inPlaceTimer = 0;
  }

  // Messages of the host on the control channel that the page acts on.
  static CONTROL_EVENTS = new Set(['health', 'capture_error', 'clipboard', 'stream']);

  start() {
    this.status('signaling', TEXT.connecting);
    this.openSignaling();
  }

  // Whether the video runs: the relay may then come and go.
  get running() {
    return !!this.pc && this.pc.connectionState === 'connected';
  }

  openSignaling() {
    const url = `${this.options.signalingURL}?code=${encodeURIComponent(this.options.code)}&role=viewer`;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      this.fail(`Indirizzo del server non valido: ${e.message}`);
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.opened = true;
      this.challenged = false;
      this.signalingLost = false;
      this.rejoinAttempt = 0;
      if (!this.running) this.status('waiting', TEXT.waiting);
      else this.dispatchEvent(new Event('signalingback'));
      // The signalling server closes connections that stay silent.
      this.pingTimer = setInterval(() => this.send({ type: 'ping' }), PING_INTERVAL_MS);
    };
    ws.onmessage = (ev) => this.onSignal(ev.data);
    ws.onerror = () => {};
    ws.onclose = (ev) => {
      if (this.closed || this.ws !== ws) return;
      if (this.running) {
        // The video goes on peer to peer; only the relay is gone for now. When this viewer was
        // replaced rather than cut off, the host ends the session at once, which the browser
        // may not notice for a while: the viewer registers again only once the host has shown
        // it is still there (its reports keep coming on the control channel).
        this.ws = null;
        this.signalingLost = true;
        const lostAt = Date.now();
        if (this.pingTimer) clearInterval(this.pingTimer);
        this.pingTimer = 0;
        this.dispatchEvent(new Event('signalinglost'));
        const check = (delay) => {
          this.rejoinTimer = setTimeout(() => {
            this.rejoinTimer = 0;
            if (this.closed || this.ws) return;
            if (this.running && this.control?.readyState === 'open' && this.lastControlAt > lostAt) {
              this.openSignaling();
            } else if (this.running && Date.now() - lostAt < REJOIN_PROOF_MS) {
              check(500);
            } else {
              this.dropNow();
            }
          }, delay);
        };
        check(Math.max(REJOIN_MIN_MS, reconnectDelay(this.rejoinAttempt++)));
        return;
      }
      // Not an error of ours: the host went away, the network dropped, or another viewer took
      // the place. The page finds out which and decides whether to try again.
      const detail = { code: ev.code, opened: !!this.opened, everConnected: this.everConnected };
      this.close(false);
      this.dispatchEvent(new CustomEvent('dropped', { detail }));
    };
  }

  // The session ended while the relay was away: the page finds out whether the host went, the
  // network dropped or another viewer took the place, as when the relay itself closes.
  dropNow() {
    if (this.closed) return;
    const detail = { code: 1006, opened: true, everConnected: this.everConnected, relayLost: true };
    this.close(false);
    this.dispatchEvent(new CustomEvent('dropped', { detail }));
  }

  send(msg) {
    if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify(msg));
  }

  onSignal(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'ice_servers': {
        const list = iceServersFrom(msg.iceServers);
        if (list) this.iceServers = list;
        else console.warn('server ICE del relay scartati: formato non valido');
        break;
      }
      case 'host_offline':
        if (!this.running) this.dispatchEvent(new Event('offline'));
        break;
      case 'peer_ready':
      case 'peer_joined':
        // Back on the relay while the video runs: nothing to negotiate again.
        if (msg.peer === 'host' && !this.running) {
          this.resetPeer();
          this.dispatchEvent(new Event('hostfound'));
          this.status('auth', TEXT.auth);
          this.awaitChallenge();
        }
        break;
      case 'auth_challenge':
        if (!this.running) this.onChallenge(msg.nonce);
        break;
      case 'peer_left':
        if (msg.peer === 'host' && !this.running) {
          this.resetPeer();
          this.clearChallengeTimer();
          this.challenged = false;
          this.status('waiting', TEXT.hostLeft);
        }
        break;
      case 'auth_ok':
        if (this.running) break;
        this.clearChallengeTimer();
        this.hostInfo = msg;
        this.dispatchEvent(new CustomEvent('hostinfo', { detail: msg }));
        this.startPeer().catch((e) => this.fail(`Avvio della sessione video non riuscito: ${e.message}`));
        break;
      case 'auth_fail':
        this.onAuthFail(msg);
        break;
      case 'ice_restart':
        this.restartPeer('host');
        break;
      case 'ice_failed':
        // A failure of the connection this viewer already replaced is old news; one of a
        // connection that worked is tried again first.
        if (this.restarting && this.pc?.connectionState !== 'failed') break;
        if (this.everConnected && this.restartPeer('ice_failed')) break;
        this.fail(iceFailedText(msg.cause, msg.reason), { failed: true, iceFailed: true,
          cause: typeof msg.cause === 'string' ? msg.cause.slice(0, 32) : 'unknown' });
        break;
      case 'answer': {
        // An answer to an ICE restart that does not fit this connection: a new one, then.
        const inPlace = this.inPlaceTried && this.pc?.signalingState === 'have-local-offer';
        this.onAnswer(msg.sdp).catch((e) => {
          if (!inPlace || !this.restartPeer('in_place_failed')) this.fail(`Risposta dell'host non valida: ${e.message}`);
        });
        break;
      }
      case 'ice':
        this.onRemoteCandidate(msg.candidate);
        break;
      case 'bye':
        this.fail(`L'host ha chiuso la sessione${typeof msg.reason === 'string' && msg.reason
          ? `: ${msg.reason.slice(0, 300)}` : ''}.`);
        break;
      default:
        break;
    }
  }

  // A host that checks PINs by proof sends a challenge as the viewer arrives. Without a typed
  // PIN the viewer presents itself at once with none (a host without a PIN lets it in, one with
  // a PIN says it is required). With a PIN it waits a moment for the challenge. A host that
  // sends none has no PIN, or follows the older protocol and expects the PIN itself: only the
  // page's own host (legacyPin) gets it so; through a relay the viewer presents itself without
  // one, so that the PIN never crosses a relay in the clear.
  awaitChallenge() {
    this.clearChallengeTimer();
    if (this.challenged) return;
    this.authSent = false;
    const pin = this.options.pin ?? '';
    if (!pin) {
      this.authSent = true;
      this.send({ type: 'auth' });
      return;
    }
    this.challengeTimer = setTimeout(() => {
      this.challengeTimer = 0;
      if (this.closed || this.authSent || this.challenged || this.running) return;
      this.authSent = true;
      if (this.options.legacyPin) {
        this.send({ type: 'auth', pin });
      } else {
        this.withheldPin = true;
        this.send({ type: 'auth' });
      }
    }, this.options.challengeWaitMs ?? CHALLENGE_WAIT_MS);
  }

  async onChallenge(nonce) {
    if (typeof nonce !== 'string' || nonce.length < 16 || nonce.length > 256) return;
    this.clearChallengeTimer();
    this.challenged = true;
    const pin = this.options.pin ?? '';
    if (!pin) {
      // The host wants a PIN and nobody typed one: ask, do not guess.
      this.fail(TEXT.pinNeeded, { auth: true, pinNeeded: true });
      return;
    }
    try {
      this.certificate = await this.options.certificate();
      const fingerprint = certificateFingerprint(this.certificate);
      const proof = await pinProof(pin, nonce, fingerprint);
      if (this.closed || this.running) return;
      this.authSent = true;
      this.send({ type: 'auth', proof, fingerprint });
    } catch (e) {
      this.fail(`Verifica del PIN non riuscita in questo browser: ${e.message}`);
    }
  }

  onAuthFail(msg) {
    this.clearChallengeTimer();
    const reason = typeof msg.reason === 'string' ? msg.reason.slice(0, 300) : '';
    const lock = lockSeconds(msg);
    if (lock > 0) {
      this.fail(TEXT.locked(lock), { auth: true, lockSeconds: lock });
    } else if (reason === 'PIN non corretto' && this.withheldPin) {
      this.fail(TEXT.olderHost, { auth: true });
    } else if (reason === 'PIN non corretto') {
      this.fail(TEXT.wrongPin, { auth: true });
    } else if (reason === 'Autenticazione richiesta' || reason === 'PIN richiesto') {
      this.fail(TEXT.pinNeeded, { auth: true, pinNeeded: true });
    } else {
      this.fail(TEXT.refused(reason), { auth: true });
    }
  }

  clearChallengeTimer() {
    if (this.challengeTimer) clearTimeout(this.challengeTimer);
    this.challengeTimer = 0;
  }

  // A new peer connection with the same certificate and a new offer, which the host answers as a
  // new session of the viewer it admitted. Only for a session that was admitted, while the relay
  // is there; false when not possible (or tried too often), so the caller does what it did before.
  restartPeer(why) {
    if (this.closed || !this.hostInfo || !this.pc || this.signalingLost) return false;
    if (!this.ws || this.ws.readyState !== 1) return false;
    if (this.iceRestarts >= MAX_ICE_RESTARTS) return false;
    this.iceRestarts++;
    this.restarting = true;
    this.dispatchEvent(new CustomEvent('icerestart', { detail: why }));
    this.startPeer().catch((e) => this.fail(`Avvio della sessione video non riuscito: ${e.message}`));
    return true;
  }

  // The connection's ICE again, with new credentials: an offer on the same peer connection,
  // which the host answers in place. Once per interruption; false when not possible, so the
  // caller builds a new connection instead.
  restartIce(why) {
    const pc = this.pc;
    if (this.closed || !this.hostInfo || !pc || this.signalingLost || this.inPlaceTried) return false;
    if (!this.ws || this.ws.readyState !== 1 || pc.signalingState !== 'stable') return false;
    this.inPlaceTried = true;
    this.restarting = true;
    this.dispatchEvent(new CustomEvent('icerestart', { detail: `${why}, stessa connessione` }));
    this.clearInPlaceTimer();
    this.inPlaceTimer = setTimeout(() => {
      this.inPlaceTimer = 0;
      if (pc === this.pc && pc.connectionState !== 'connected') this.restartPeer('in_place_failed');
    }, this.options.inPlaceWaitMs ?? IN_PLACE_WAIT_MS);
    (async () => {
      const offer = await pc.createOffer({ iceRestart: true });
      if (pc !== this.pc) return;
      await pc.setLocalDescription(offer);
      // The host's candidates wait for its answer.
      this.remoteSet = false;
      this.send({ type: 'offer', sdp: pc.localDescription.sdp });
    })().catch(() => {
      if (pc === this.pc) this.restartPeer('in_place_failed');
    });
    return true;
  }

  clearInPlaceTimer() {
    if (this.inPlaceTimer) clearTimeout(this.inPlaceTimer);
    this.inPlaceTimer = 0;
  }

  clearDisconnectedTimer() {
    if (this.disconnectedTimer) clearTimeout(this.disconnectedTimer);
    this.disconnectedTimer = 0;
  }

  async startPeer() {
    this.resetPeer();
    // The certificate the PIN proof named (a host of the older protocol takes any).
    if (!this.certificate) this.certificate = await this.options.certificate();
    if (this.closed) return;
    const pc = new RTCPeerConnection({ iceServers: this.iceServers, certificates: [this.certificate] });
    this.pc = pc;
    this.remoteSet = false;
    this.pendingCandidates = [];
    pc.addTransceiver('video', { direction: 'recvonly' });
    const control = pc.createDataChannel('control');
    this.control = control;
    control.onopen = () => this.dispatchEvent(new Event('controlopen'));
    control.onclose = () => {
      this.dispatchEvent(new Event('controlclose'));
      if (this.signalingLost && !this.ws) this.dropNow();
    };
    control.onmessage = (ev) => {
      this.lastControlAt = Date.now();
      if (typeof ev.data !== 'string' || ev.data.length > 4 << 20) return;
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!m || typeof m !== 'object' || !ViewerSession.CONTROL_EVENTS.has(m.type)) return;
      this.dispatchEvent(new CustomEvent(m.type, { detail: m }));
    };
    pc.onicecandidate = (ev) => {
      if (pc !== this.pc || !ev.candidate || !ev.candidate.candidate) return;
      this.send({ type: 'ice', candidate: ev.candidate.toJSON() });
    };
    pc.ontrack = (ev) => {
      // Play frames as soon as they are decoded.
      try {
        if ('jitterBufferTarget' in ev.receiver) ev.receiver.jitterBufferTarget = 0;
        if ('playoutDelayHint' in ev.receiver) ev.receiver.playoutDelayHint = 0;
      } catch {
        // older browsers
      }
      const stream = ev.streams[0] ?? new MediaStream([ev.track]);
      this.dispatchEvent(new CustomEvent('media', { detail: stream }));
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const st = pc.connectionState;
      this.clearDisconnectedTimer();
      if (st === 'connected') {
        this.everConnected = true;
        this.iceRestarts = 0;
        this.restarting = false;
        this.inPlaceTried = false;
        this.clearInPlaceTimer();
        this.clearNegotiationTimer();
      }
      this.dispatchEvent(new CustomEvent('connectionstate', { detail: st }));
      if (st !== 'connected' && this.signalingLost && !this.ws) {
        this.dropNow();
      } else if (st === 'failed' && this.everConnected
        && (this.restartIce('failed') || this.restartPeer('failed'))) {
        // restarted in place, or built again
      } else if (st === 'disconnected' && this.everConnected) {
        this.disconnectedTimer = setTimeout(() => {
          this.disconnectedTimer = 0;
          if (pc === this.pc && pc.connectionState === 'disconnected'
            && !this.restartIce('disconnected')) this.restartPeer('disconnected');
        }, this.options.disconnectedRestartMs ?? DISCONNECTED_RESTART_MS);
      } else if (st === 'failed') {
        this.fail(TEXT.failed, { failed: true, wasConnected: this.everConnected });
      } else if (st === 'connected' && !this.ws && !this.rejoinTimer && !this.closed) {
        // The relay left while the connection was down: register again now that it is back.
        this.rejoinTimer = setTimeout(() => {
          this.rejoinTimer = 0;
          if (!this.closed && !this.ws) this.openSignaling();
        }, 0);
      }
    };
    this.status('negotiating', TEXT.negotiating);
    this.clearNegotiationTimer();
    this.negotiationTimer = setTimeout(() => {
      if (pc !== this.pc || pc.connectionState === 'connected') return;
      // A connection built again that does not come back: the page starts over by itself.
      this.fail(TEXT.timeout, this.everConnected ? { timeout: true, failed: true, wasConnected: true }
        : { timeout: true });
    }, NEGOTIATION_TIMEOUT_MS);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    this.send({ type: 'offer', sdp: pc.localDescription.sdp });
  }

  async onAnswer(sdp) {
    const pc = this.pc;
    if (!pc) return;
    await pc.setRemoteDescription({ type: 'answer', sdp });
    this.remoteSet = true;
    // Candidates that arrived before the answer.
    const queued = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const c of queued) await this.addCandidate(pc, c);
  }

  onRemoteCandidate(candidate) {
    if (!this.pc || !candidate || !candidate.candidate) return;
    if (!this.remoteSet) {
      this.pendingCandidates.push(candidate);
      return;
    }
    this.addCandidate(this.pc, candidate);
  }

  async addCandidate(pc, candidate) {
    try {
      await pc.addIceCandidate(candidate);
    } catch (e) {
      console.warn('candidato ICE scartato', e);
    }
  }

  sendControl(msg) {
    if (this.control && this.control.readyState === 'open') {
      this.control.send(JSON.stringify(msg));
      return true;
    }
    return false;
  }

  clearNegotiationTimer() {
    if (this.negotiationTimer) clearTimeout(this.negotiationTimer);
    this.negotiationTimer = 0;
  }

  resetPeer() {
    this.clearNegotiationTimer();
    this.clearDisconnectedTimer();
    this.clearInPlaceTimer();
    this.inPlaceTried = false;
    if (this.control) {
      this.control.onopen = this.control.onclose = this.control.onmessage = null;
      this.control = null;
    }
    if (this.pc) {
      const pc = this.pc;
      this.pc = null;
      pc.onicecandidate = pc.ontrack = pc.onconnectionstatechange = null;
      pc.close();
      this.dispatchEvent(new CustomEvent('connectionstate', { detail: 'closed' }));
    }
    this.remoteSet = false;
    this.pendingCandidates = [];
  }

  status(phase, text) {
    this.dispatchEvent(new CustomEvent('status', { detail: { phase, text } }));
  }

  fail(text, extra = {}) {
    if (this.closed) return;
    this.dispatchEvent(new CustomEvent('error', { detail: { text, ...extra } }));
    this.close(false);
  }

  // Ends the session; with sayBye the host is told at once.
  close(sayBye = true) {
    if (this.closed) return;
    this.closed = true;
    if (sayBye) this.send({ type: 'bye' });
    if (this.pingTimer) clearInterval(this.pingTimer);
    this.pingTimer = 0;
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    this.rejoinTimer = 0;
    this.clearChallengeTimer();
    this.resetPeer();
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onclose = ws.onmessage = ws.onopen = null;
      ws.close();
    }
  }
}

