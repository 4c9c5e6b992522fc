// The session's answers to recorded sequences of the relay's and host's messages: the PIN proof
// for a host that challenges, the PIN itself only for a host of the older protocol, never a PIN
// nobody typed, locks, ICE servers and ICE failures.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { test } from 'node:test';
import { ViewerSession, iceServersFrom } from '../../apps/web-viewer/session.js';
import { iceFailedText } from '../../apps/web-viewer/status.js';

const FP = 'sha-256 AB:CD:EF:00:11';
const cert = { getFingerprints: () => [{ algorithm: 'sha-256', value: 'ab:cd:ef:00:11' }] };
const NONCE = 'bm9uY2Utbm9uY2Utbm9uY2Utbm9uY2Utbm9uY2UtMTI=';
const settle = () => new Promise((r) => setTimeout(r, 20));

// A session on a fake relay connection: what it sends, the peer connections it starts and the
// errors it reports.
function harness(pin, extra = {}) {
  const s = new ViewerSession({ signalingURL: 'ws://x/ws', code: '123456789', pin,
    certificate: async () => cert, challengeWaitMs: 30, ...extra });
  const out = { sent: [], peers: 0, errors: [] };
  s.ws = { readyState: 1, send: (t) => out.sent.push(JSON.parse(t)), close() {} };
  s.startPeer = async () => {
    out.peers++;
  };
  s.addEventListener('error', (ev) => out.errors.push(ev.detail));
  out.feed = async (...msgs) => {
    for (const m of msgs) s.onSignal(JSON.stringify(m));
    await settle();
  };
  out.session = s;
  return out;
}

const hostReady = { type: 'peer_ready', peer: 'host' };

test('a host that challenges gets the proof, never the PIN, and its ICE servers are used', async () => {
  const h = harness('4321');
  const turn = { urls: ['turn:relay.test:3478?transport=udp'], username: '1700000000:123456789', credential: 'c2VjcmV0' };
  await h.feed({ type: 'ice_servers', iceServers: [{ urls: ['stun:relay.test:3478'] }, turn] }, hostReady,
    { type: 'auth_challenge', nonce: NONCE });
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(h.sent.length, 1, JSON.stringify(h.sent));
  const want = createHmac('sha256', '4321').update(`tessaran-auth-v1\n${NONCE}\n${FP}`).digest('base64');
  assert.deepEqual(h.sent[0], { type: 'auth', proof: want, fingerprint: FP });
  assert.deepEqual(h.session.iceServers, [{ urls: ['stun:relay.test:3478'] }, turn]);
  await h.feed({ type: 'auth_ok', hostName: 'pc', width: 1280, height: 720 });
  assert.equal(h.peers, 1);
});

test('a host that sends no challenge gets the typed PIN only when it is the page\'s own server', async () => {
  const own = harness('4321', { legacyPin: true });
  await own.feed(hostReady);
  assert.equal(own.sent.length, 0);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(own.sent, [{ type: 'auth', pin: '4321' }]);

  // Through a relay: no PIN in the clear. A host without a PIN admits that; an older host with
  // one refuses it, and the viewer says why instead of "wrong PIN".
  const relayed = harness('4321');
  await relayed.feed(hostReady);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(relayed.sent, [{ type: 'auth' }]);
  await relayed.feed({ type: 'auth_fail', reason: 'PIN non corretto' });
  assert.match(relayed.errors[0].text, /versione che vuole il PIN in chiaro/);

  // A challenge that came before the relay's notice still means: no PIN in the clear, ever.
  const early = harness('4321', { legacyPin: true });
  await early.feed({ type: 'auth_challenge', nonce: NONCE }, hostReady);
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(early.sent.length, 1);
  assert.ok(early.sent[0].proof && !('pin' in early.sent[0]));
});

test('without a typed PIN the viewer presents itself with none and asks when the host wants one', async () => {
  // A new host answers the PIN-less "auth" with "Autenticazione richiesta"; one that challenges
  // is not answered at all.
  for (const answer of [{ type: 'auth_fail', reason: 'Autenticazione richiesta' },
    { type: 'auth_challenge', nonce: NONCE }]) {
    const h = harness('');
    await h.feed(hostReady, answer);
    await new Promise((r) => setTimeout(r, 60));
    assert.deepEqual(h.sent, [{ type: 'auth' }], answer.type);
    assert.equal(h.errors.length, 1);
    assert.equal(h.errors[0].pinNeeded, true);
    assert.match(h.errors[0].text, /richiede un PIN/);
  }
});

test('refusals: a wrong PIN, a lock with its seconds, another reason', async () => {
  const cases = [
    [{ reason: 'PIN non corretto' }, { text: 'PIN non corretto.', lockSeconds: undefined }],
    [{ reason: 'Troppi tentativi con PIN errato: riprova più tardi (tra 37 s)' },
      { text: 'Troppi tentativi con un PIN sbagliato. Potrai riprovare tra 37 s.', lockSeconds: 37 }],
    [{ reason: 'Troppi tentativi', retryAfter: 5 }, { lockSeconds: 5 }],
    [{ reason: 'Rifiutato dalla persona al PC' }, { text: "L'host ha rifiutato l'accesso: Rifiutato dalla persona al PC." }],
  ];
  for (const [msg, want] of cases) {
    const h = harness('1111');
    await h.feed({ type: 'auth_fail', ...msg });
    assert.equal(h.errors.length, 1);
    assert.equal(h.errors[0].auth, true);
    for (const [k, v] of Object.entries(want)) assert.equal(h.errors[0][k], v, `${msg.reason}: ${k}`);
  }
});

test('an ICE failure is said with what to do for each cause, unknown causes included', async () => {
  const seen = new Set();
  for (const cause of ['no_turn', 'turn_unreachable', 'udp_blocked', 'unknown', 'boh', 42]) {
    const h = harness('1');
    await h.feed({ type: 'ice_failed', cause, reason: 'x' });
    assert.equal(h.errors.length, 1);
    assert.equal(h.errors[0].iceFailed, true);
    assert.equal(h.errors[0].text, iceFailedText(cause));
    seen.add(h.errors[0].text);
  }
  assert.equal(seen.size, 4);
  assert.match(iceFailedText('no_turn'), /TURN/);
  assert.match(iceFailedText('udp_blocked'), /UDP/);
});

test('a running session ignores a new registration, challenges and offline notices', async () => {
  const h = harness('4321');
  h.session.pc = { connectionState: 'connected', close() {} };
  const events = [];
  for (const t of ['offline', 'hostfound']) h.session.addEventListener(t, () => events.push(t));
  await h.feed(hostReady, { type: 'auth_challenge', nonce: NONCE }, { type: 'host_offline' },
    { type: 'auth_ok' });
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(h.sent, []);
  assert.deepEqual(events, []);
  assert.equal(h.peers, 0);
});

test('ICE server lists are taken only in their bounded form', () => {
  const ok = [{ urls: 'stun:a.test:3478' }, { urls: ['turns:a.test:443?transport=tcp'], username: 'u', credential: 'p' }];
  assert.deepEqual(iceServersFrom(ok), [{ urls: ['stun:a.test:3478'] }, ok[1]]);
  const bad = [
    null, 'x', [{ urls: 'http://a.test' }], [{ urls: [] }], [{ urls: ['turn:a'], username: 'u' }],
    [{ urls: ['turn:a'], username: 'u', credential: 'x'.repeat(600) }], Array(9).fill({ urls: 'stun:a' }),
    [{ urls: Array(9).fill('stun:a') }], [7],
  ];
  for (const list of bad) assert.equal(iceServersFrom(list), null, JSON.stringify(list)?.slice(0, 60));
});

// A relay connection that the test opens and closes.
class FakeSocket {
  static made = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    FakeSocket.made.push(this);
  }
  send() {}
  close() {
    this.readyState = 3;
  }
}

test('cut off from the relay while the video runs: registers again only while the host still reports', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
  globalThis.WebSocket = FakeSocket;
  t.after(() => delete globalThis.WebSocket);
  const running = () => {
    const s = new ViewerSession({ signalingURL: 'ws://relay.test/ws', code: '123456789', pin: '' });
    const events = [];
    for (const type of ['signalinglost', 'signalingback', 'dropped']) {
      s.addEventListener(type, (ev) => events.push(type === 'dropped' ? { type, ...ev.detail } : type));
    }
    s.start();
    const ws = FakeSocket.made.at(-1);
    ws.readyState = 1;
    ws.onopen();
    s.pc = { connectionState: 'connected', close() {} };
    s.control = { readyState: 'open' };
    ws.onclose({ code: 1006 });
    return { s, events };
  };

  // The host's reports keep coming: a new relay connection after the wait, the video untouched.
  FakeSocket.made = [];
  const a = running();
  t.mock.timers.tick(1000);
  a.s.lastControlAt = Date.now();
  t.mock.timers.tick(1500);
  assert.equal(FakeSocket.made.length, 2);
  FakeSocket.made[1].readyState = 1;
  FakeSocket.made[1].onopen();
  assert.deepEqual(a.events, ['signalinglost', 'signalingback']);
  assert.equal(a.s.closed, false);

  // Nothing from the host (it ended the session for another viewer, or went away): no new
  // registration, the session ends as cut off, not as replaced.
  FakeSocket.made = [];
  const b = running();
  t.mock.timers.tick(10000);
  assert.equal(FakeSocket.made.length, 1);
  assert.deepEqual(b.events, ['signalinglost',
    { type: 'dropped', code: 1006, opened: true, everConnected: false, relayLost: true }]);
  assert.equal(b.s.closed, true);
});

// A peer connection that records the offers made and lets the test set its state.
class FakePeer {
  static made = [];
  constructor(config) {
    this.config = config;
    this.connectionState = 'new';
    this.closed = false;
    FakePeer.made.push(this);
  }
  addTransceiver() {}
  createDataChannel() {
    return { readyState: 'connecting' };
  }
  async createOffer(options) {
    this.offerOptions = options;
    return { type: 'offer', sdp: `v=0 offer ${FakePeer.made.length}${options?.iceRestart ? ' restart' : ''}` };
  }
  async setLocalDescription(d) {
    this.localDescription = d;
  }
  close() {
    this.closed = true;
  }
  set(state) {
    this.connectionState = state;
    this.onconnectionstatechange();
  }
}

test('a broken connection is built again with the same certificate and a new offer, a few times at most', async (t) => {
  globalThis.RTCPeerConnection = FakePeer;
  t.after(() => delete globalThis.RTCPeerConnection);
  FakePeer.made = [];
  const s = new ViewerSession({ signalingURL: 'ws://x/ws', code: '123456789', pin: '4321',
    certificate: async () => cert, challengeWaitMs: 30, disconnectedRestartMs: 30 });
  const sent = [];
  const errors = [];
  s.ws = { readyState: 1, send: (text) => sent.push(JSON.parse(text)), close() {} };
  s.addEventListener('error', (ev) => errors.push(ev.detail));
  const feed = async (...msgs) => {
    for (const m of msgs) s.onSignal(JSON.stringify(m));
    await settle();
  };
  const offers = () => sent.filter((m) => m.type === 'offer').map((m) => m.sdp);

  // Not admitted yet: the host's request is nothing to act on.
  await feed(hostReady, { type: 'ice_restart' });
  assert.equal(FakePeer.made.length, 0);
  await feed({ type: 'auth_challenge', nonce: NONCE }, { type: 'auth_ok', hostName: 'pc' });
  assert.equal(FakePeer.made.length, 1);
  FakePeer.made[0].set('connected');

  // The host saw new addresses; then the host's failure of the replaced connection arrives late,
  // and is not a failure of the new one.
  await feed({ type: 'ice_restart', reason: 'indirizzi di rete cambiati' });
  await feed({ type: 'ice_failed', cause: 'unknown' });
  assert.equal(FakePeer.made.length, 2);
  assert.ok(FakePeer.made[0].closed);
  assert.equal(FakePeer.made[1].config.certificates[0], cert);
  assert.deepEqual(offers(), ['v=0 offer 1', 'v=0 offer 2']);
  assert.equal(sent.filter((m) => m.type === 'auth').length, 1, 'no new PIN proof');
  FakePeer.made[1].set('connected');

  // Disconnected for a while (the home's public address changed): built again by the viewer.
  FakePeer.made[1].set('disconnected');
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(FakePeer.made.length, 3);
  // Back within the wait: nothing to do.
  FakePeer.made[2].set('connected');
  FakePeer.made[2].set('disconnected');
  FakePeer.made[2].set('connected');
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(FakePeer.made.length, 3);

  // Failing again and again without ever getting back: three new connections, then the
  // failure is said.
  for (let i = 0; i < 3; i++) {
    FakePeer.made.at(-1).set('failed');
    await settle();
  }
  assert.equal(FakePeer.made.length, 6);
  assert.equal(errors.length, 0);
  FakePeer.made.at(-1).set('failed');
  assert.equal(FakePeer.made.length, 6);
  assert.equal(errors.length, 1);
  assert.equal(errors[0].wasConnected, true);
  assert.equal(s.closed, true);

  // Without the relay there is nobody to send an offer to: the session ends as before.
  const cut = new ViewerSession({ signalingURL: 'ws://x/ws', code: '1', pin: '', certificate: async () => cert });
  cut.hostInfo = {};
  cut.pc = { connectionState: 'connected' };
  cut.signalingLost = true;
  assert.equal(cut.restartPeer('host'), false);
});

test('an interrupted connection first restarts ICE on itself, then is built again when that brings nothing', async (t) => {
  globalThis.RTCPeerConnection = FakePeer;
  t.after(() => delete globalThis.RTCPeerConnection);
  FakePeer.made = [];
  const s = new ViewerSession({ signalingURL: 'ws://x/ws', code: '123456789', pin: '',
    certificate: async () => cert, disconnectedRestartMs: 30, inPlaceWaitMs: 60 });
  const sent = [];
  s.ws = { readyState: 1, send: (text) => sent.push(JSON.parse(text)), close() {} };
  const offers = () => sent.filter((m) => m.type === 'offer').map((m) => m.sdp);
  s.onSignal(JSON.stringify({ type: 'auth_ok', hostName: 'pc' }));
  await settle();
  const pc = FakePeer.made[0];
  pc.signalingState = 'stable';
  pc.set('connected');

  // Disconnected for a while: a restart offer on the same connection, once per interruption.
  pc.set('disconnected');
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(FakePeer.made.length, 1);
  assert.deepEqual(pc.offerOptions, { iceRestart: true });
  assert.deepEqual(offers(), ['v=0 offer 1', 'v=0 offer 1 restart']);
  // Back in time: nothing more; the next interruption may restart in place again.
  pc.set('connected');
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(FakePeer.made.length, 1);
  pc.set('failed');
  await settle();
  assert.equal(offers().length, 3);
  assert.equal(FakePeer.made.length, 1);
  // That restart brings nothing: a new connection with the same certificate.
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(FakePeer.made.length, 2);
  assert.ok(pc.closed);
  assert.equal(FakePeer.made[1].config.certificates[0], cert);
  assert.equal(offers().at(-1), 'v=0 offer 2');
});
