// One viewing session: the connection to the host's relay, the PIN check, the WebRTC offer
// with a receive-only video transceiver and the "control" data channel, and trickle ICE both
// ways. The session reports what happens as events; retrying is the page's business.
import { NEGOTIATION_TIMEOUT_MS, PING_INTERVAL_MS, TEXT } from './status.js';

const STATE_TEXT = {
  new: 'In preparazione',
  connecting: 'Avvio del video…',
  connected: 'Connesso',
  disconnected: 'Connessione interrotta',
  failed: 'Connessione non riuscita',
  closed: 'Connessione chiusa',
};

// Public STUN servers, for a host reached through a remote signalling service. A host on the
// local network needs none.
const PUBLIC_ICE_SERVERS = [
  { urls: ['stun:stun.cloudflare.com:3478', 'stun:stun.l.google.com:19302'] },
];

export function stateText(state) {
  return STATE_TEXT[state] ?? state;
}

// The signalling URL of the page's own host: ws(s)://<host>/ws.
export function localSignalingURL(loc = window.location) {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/ws`;
}

export class ViewerSession extends EventTarget {
  // options: { signalingURL, code, pin, iceServers }
  constructor(options) {
    super();
    this.options = options;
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
  }

  // Messages of the host on the control channel that the page acts on.
  static CONTROL_EVENTS = new Set(['health', 'capture_error', 'clipboard', 'stream']);

  start() {
    const url = `${this.options.signalingURL}?code=${encodeURIComponent(this.options.code)}&role=viewer`;
    this.status('signaling', TEXT.connecting);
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
      this.status('waiting', TEXT.waiting);
      // The signalling server closes connections that stay silent.
      this.pingTimer = setInterval(() => this.send({ type: 'ping' }), PING_INTERVAL_MS);
    };
    ws.onmessage = (ev) => this.onSignal(ev.data);
    ws.onerror = () => {};
    ws.onclose = (ev) => {
      if (this.closed || this.ws !== ws) return;
      // Not an error of ours: the host went away, the network dropped, or another viewer took
      // the place. The page finds out which and decides whether to try again.
      const detail = { code: ev.code, opened: !!this.opened, everConnected: this.everConnected };
      this.close(false);
      this.dispatchEvent(new CustomEvent('dropped', { detail }));
    };
  }

  send(msg) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  onSignal(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    switch (msg.type) {
      case 'host_offline':
        this.dispatchEvent(new Event('offline'));
        break;
      case 'peer_ready':
      case 'peer_joined':
        if (msg.peer === 'host') {
          this.resetPeer();
          this.dispatchEvent(new Event('hostfound'));
          this.status('auth', TEXT.auth);
          this.send({ type: 'auth', pin: this.options.pin ?? '' });
        }
        break;
      case 'peer_left':
        if (msg.peer === 'host') {
          this.resetPeer();
          this.status('waiting', TEXT.hostLeft);
        }
        break;
      case 'auth_ok':
        this.hostInfo = msg;
        this.dispatchEvent(new CustomEvent('hostinfo', { detail: msg }));
        this.startPeer().catch((e) => this.fail(`Avvio della sessione video non riuscito: ${e.message}`));
        break;
      case 'auth_fail':
        this.fail(msg.reason === 'PIN non corretto' ? 'PIN non corretto.'
          : `Accesso negato: ${msg.reason || 'motivo sconosciuto'}.`, { auth: true });
        break;
      case 'answer':
        this.onAnswer(msg.sdp).catch((e) => this.fail(`Risposta dell'host non valida: ${e.message}`));
        break;
      case 'ice':
        this.onRemoteCandidate(msg.candidate);
        break;
      case 'bye':
        this.fail(`L'host ha chiuso la sessione${msg.reason ? `: ${msg.reason}` : ''}.`);
        break;
      default:
        break;
    }
  }

  async startPeer() {
    this.resetPeer();
    const pc = new RTCPeerConnection({ iceServers: this.options.iceServers ?? [] });
    this.pc = pc;
    this.remoteSet = false;
    this.pendingCandidates = [];
    pc.addTransceiver('video', { direction: 'recvonly' });
    const control = pc.createDataChannel('control');
    this.control = control;
    control.onopen = () => this.dispatchEvent(new Event('controlopen'));
    control.onclose = () => this.dispatchEvent(new Event('controlclose'));
    control.onmessage = (ev) => {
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
      if (st === 'connected') {
        this.everConnected = true;
        this.clearNegotiationTimer();
      }
      this.dispatchEvent(new CustomEvent('connectionstate', { detail: st }));
      if (st === 'failed') {
        this.fail(TEXT.failed, { failed: true, wasConnected: this.everConnected });
      }
    };
    this.status('negotiating', TEXT.negotiating);
    this.clearNegotiationTimer();
    this.negotiationTimer = setTimeout(() => {
      if (pc === this.pc && pc.connectionState !== 'connected') this.fail(TEXT.timeout, { timeout: true });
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
    this.resetPeer();
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onclose = ws.onmessage = ws.onopen = null;
      ws.close();
    }
  }
}

export { PUBLIC_ICE_SERVERS };
