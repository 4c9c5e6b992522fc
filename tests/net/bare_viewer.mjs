// A bare viewer in headless Chromium for the tests and benchmarks that cross a namespace
// network: one receive-only video transceiver and a "control" data channel, signalled through
// the host's (or a relay's) WebSocket, with the viewer page's playout hints. It can read the
// frame codes that bench/latency's frame_code paints, and reads the receiver's statistics.
import { launchBrowser, newContext } from '../e2e/helpers.mjs';

// Chromium started for a viewer whose page comes from `origin` (http://ADDR:PORT in a lab
// namespace): that origin counts as secure (camera and microphone permission, which the page
// needs to gather candidates) and no name is ever looked up. playwright-core comes from
// tests/e2e/node_modules, where the browser tests' helper module finds it.
export function launch(origin) {
  const host = new URL(origin).hostname;
  return launchBrowser({
    resolverRules: `MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${host}`,
    args: [`--unsafely-treat-insecure-origin-as-secure=${origin}`],
  });
}

// A page of origin (any page of the sender's server will do: the bare viewer brings its own
// code), in a context of its own.
export async function newPage(browser, origin) {
  const ctx = await newContext(browser, origin, { viewport: { width: 800, height: 600 } }, { media: true });
  const page = await ctx.newPage();
  await page.goto(`${origin}/api/info`);
  return { ctx, page };
}

// Connects to the sender registered with `code` (with these RTCIceServer entries) and resolves
// once the answer is applied; the page then keeps window.bare: pc, ws, dc, the answer's SDP,
// frames shown, and with `codes` the first presentation time (wall clock of the page's frame
// clock) of every frame code in seen, the time its last packet arrived in received, and the
// latest code in lastCode; each function in waiters is called with every code read (value,
// presentation time) until it returns true. With screenWidth (the sender's screen, in pixels)
// the code is also read from a picture the sender scaled down.
export async function connect(page, wsUrl, code, { codes = false, pin = '', iceServers = [], screenWidth = 0 } = {}) {
  await page.evaluate(
    async ({ url, codes, pin, iceServers, screenWidth }) => {
      const B = (window.bare = { seen: new Map(), received: new Map(), frames: 0, frameTimes: [], lastCode: -1, waiters: [] });
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      document.body.appendChild(video);
      const canvas = document.createElement('canvas');
      const g = canvas.getContext('2d', { willReadFrequently: true });
      const ws = new WebSocket(url);
      const pc = new RTCPeerConnection({ iceServers });
      B.pc = pc;
      B.ws = ws;
      // The signalling server closes a connection that stays silent for 75 s.
      B.ping = setInterval(() => ws.readyState === 1 && ws.send(JSON.stringify({ type: 'ping' })), 25000);
      pc.addTransceiver('video', { direction: 'recvonly' });
      B.dc = pc.createDataChannel('control');
      pc.ontrack = (e) => {
        if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
        if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
        video.srcObject = new MediaStream([e.track]);
      };
      // The code: 16 squares of 48 px from (48, 48) on the sender's screen.
      const read = (now, meta) => {
        B.frames++;
        const t = performance.timeOrigin + meta.presentationTime;
        B.frameTimes.push(t);
        if (codes) {
          const w = 16 * 48;
          if (canvas.width !== w) {
            canvas.width = w;
            canvas.height = 1;
          }
          const k = screenWidth > 0 && video.videoWidth > 0 ? video.videoWidth / screenWidth : 1;
          g.drawImage(video, 48 * k, 72 * k, w * k, Math.max(1, k), 0, 0, w, 1);
          const px = g.getImageData(0, 0, w, 1).data;
          let bits = 0;
          let clean = true;
          for (let i = 0; i < 16; i++) {
            const o = (i * 48 + 24) * 4;
            const l = (px[o] + px[o + 1] + px[o + 2]) / 3;
            if (l > 170) bits |= 1 << i;
            else if (l > 85) clean = false;
          }
          const value = bits & 0xfff;
          const check = ((value & 0xf) + ((value >> 4) & 0xf) + ((value >> 8) & 0xf)) & 0xf;
          if (clean && bits >> 12 === check) {
            if (!B.seen.has(value)) {
              B.seen.set(value, t);
              if (meta.receiveTime) B.received.set(value, performance.timeOrigin + meta.receiveTime);
            }
            B.lastCode = value;
            if (B.waiters.length) B.waiters = B.waiters.filter((w) => !w(value, t));
          }
        }
        video.requestVideoFrameCallback(read);
      };
      video.requestVideoFrameCallback(read);
      const pending = [];
      let answered = false;
      await new Promise((resolve, reject) => {
        ws.onerror = () => reject(new Error('websocket error'));
        ws.onmessage = async (e) => {
          const m = JSON.parse(e.data);
          if (m.type === 'peer_ready' || m.type === 'peer_joined') {
            ws.send(JSON.stringify({ type: 'auth', pin }));
          } else if (m.type === 'auth_ok') {
            const offer = await pc.createOffer();
            await pc.setLocalDescription(offer);
            ws.send(JSON.stringify({ type: 'offer', sdp: offer.sdp }));
          } else if (m.type === 'answer') {
            B.answer = m.sdp;
            await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
            answered = true;
            for (const c of pending) await pc.addIceCandidate(c);
            resolve();
          } else if (m.type === 'ice') {
            if (answered) await pc.addIceCandidate(m.candidate);
            else pending.push(m.candidate);
          } else if (m.type === 'bye' || m.type === 'auth_fail' || m.type === 'host_offline') {
            reject(new Error(JSON.stringify(m)));
          }
        };
        pc.onicecandidate = (e) => {
          if (e.candidate) ws.send(JSON.stringify({ type: 'ice', candidate: e.candidate.toJSON() }));
        };
      });
    },
    { url: `${wsUrl}?code=${code}&role=viewer`, codes, pin, iceServers, screenWidth },
  );
}

export async function disconnect(page) {
  await page.evaluate(() => {
    const B = window.bare;
    clearInterval(B.ping);
    try {
      B.ws.send(JSON.stringify({ type: 'bye' }));
    } catch {}
    B.pc.close();
    B.ws.close();
  });
}

// The video receiver's statistics (inbound-rtp) and the selected candidate pair with its two
// candidates' types.
export const videoStats = (page) =>
  page.evaluate(async () => {
    const all = new Map();
    (await window.bare.pc.getStats()).forEach((s) => all.set(s.id, s));
    let video = null;
    let pair = null;
    for (const s of all.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') video = s;
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = all.get(s.selectedCandidatePairId);
    }
    if (pair) {
      pair = {
        ...pair,
        localType: all.get(pair.localCandidateId)?.candidateType,
        remoteType: all.get(pair.remoteCandidateId)?.candidateType,
      };
    }
    return { video, pair, frames: window.bare.frames };
  });

// The offset of the page's frame clock (timeOrigin + performance.now) from the wall clock.
export const clockOffset = (page) =>
  page.evaluate(() => {
    let best = null;
    for (let i = 0; i < 20; i++) {
      const a = performance.now();
      const d = Date.now();
      const b = performance.now();
      const o = performance.timeOrigin + (a + b) / 2 - d;
      if (best === null || b - a < best.span) best = { span: b - a, o };
    }
    return best.o;
  });

// Reads linkemu's JSON log: per-second lines and events.
export function readLinkLog(text) {
  const seconds = [];
  const events = [];
  for (const line of text.split('\n')) {
    if (!line) continue;
    let v;
    try {
      v = JSON.parse(line);
    } catch {
      continue;
    }
    if (v.event) events.push(v);
    else seconds.push(v);
  }
  return { seconds, events };
}
