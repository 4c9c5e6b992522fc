// Headless Chromium against a running host (started by run.sh inside a loopback-only network
// namespace): the signalling flow, the decoded video, live quality, session ends and take-over.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { env, inboundVideo, launchBrowser, newContext as contextFor, timeScale, until as waitUntil } from './helpers.mjs';

const hostPid = Number(env('E2E_HOST_PID'));
const origin = `http://127.0.0.1:${env('E2E_PORT')}`;
const pin = env('E2E_PIN');
const screen = { width: Number(env('E2E_WIDTH')), height: Number(env('E2E_HEIGHT')) };
const hostLog = env('E2E_HOST_LOG');
const code = '123-456-789';

// The waits of this file allow 30 s by default.
const until = (what, fn, timeoutMs = 30000, stepMs = 100) => waitUntil(what, fn, timeoutMs, stepMs);
// One capture per session, and beside it a standby encoder with the same command line (held
// after its first picture, for the next keyframe request). A replacement runs beside the capture
// it replaces until its first picture, so a third child may be seen for a moment, never for long.
const sameCapture = (c, re = /./) =>
  c.length === 2 && c[0].cmdline === c[1].cmdline && re.test(c[0].cmdline) ? c : null;
const oneFFmpeg = () => until('one FFmpeg child and its standby',
  () => sameCapture(ffmpegChildren()), 10000);

// The host's FFmpeg children, with their command lines.
function ffmpegChildren() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    const state = stat.slice(close + 2).split(' ')[0];
    if (ppid !== hostPid || comm !== 'ffmpeg' || state === 'Z') continue;
    let cmdline = '';
    try {
      cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
    } catch {
      continue;
    }
    out.push({ pid: Number(name), cmdline });
  }
  return out;
}

// The host's threads (id -> name), but for those that belong to the process rather than to a
// session: GStreamer's system clock thread (made once), and GLib's shared pool, whose idle
// threads wait up to 15 s for work before they end.
function hostThreads() {
  const threads = new Map();
  for (const tid of fs.readdirSync(`/proc/${hostPid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${hostPid}/task/${tid}/comm`, 'utf8').trim();
      if (name !== 'GstSystemClock' && !name.startsWith('pool-')) threads.set(tid, name);
    } catch {
      // it ended meanwhile
    }
  }
  return threads;
}

function hostRSSKB() {
  const text = fs.readFileSync(`/proc/${hostPid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(text)[1]);
}

const logText = () => fs.readFileSync(hostLog, 'utf8');

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A browser context in which WebRTC gathers loopback candidates and may reach 127.0.0.1.
const newContext = () => contextFor(browser, origin, {}, { media: true });

// Opens the viewer, signs in with the code (typed without dashes) and the PIN.
async function openViewer(ctx, pinText = pin) {
  const page = await ctx.newPage();
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => !document.getElementById('pin-row').hidden);
  await page.fill('#code', code.replaceAll('-', ''));
  await page.fill('#pin', pinText);
  await page.click('#connect');
  return page;
}

async function waitConnected(page) {
  await page.waitForFunction(() => window.tessaranViewer.state === 'connected', null, {
    timeout: 40000 * timeScale,
  });
  // The frame size is reported a little after the first decoded frame.
  return until('decoded frames of a known size', async () => {
    const s = await inboundVideo(page);
    return s && s.framesDecoded > 0 && s.frameWidth > 0 ? s : null;
  });
}

// Waits until the page has decoded the given number of frames; returns its statistics then.
async function framesPast(page, frames, timeoutMs = 30000) {
  return until(`${frames} decoded frames`, async () => {
    const s = await inboundVideo(page);
    return s && s.framesDecoded >= frames ? s : null;
  }, timeoutMs);
}

async function waitNoFFmpeg() {
  return until('no FFmpeg child', () => ffmpegChildren().length === 0, 10000);
}

test('a plain client of the signalling protocol gets an answer, candidates and H.264', async () => {
  const ctx = await newContext();
  const page = await ctx.newPage();
  await page.goto(`${origin}/api/info`);
  const info = JSON.parse(await page.textContent('body'));
  assert.equal(info.pinRequired, true);
  assert.equal(info.width, screen.width);
  assert.equal(info.height, screen.height);

  const result = await page.evaluate(
    async ({ url, pinText, limitMs }) => {
      const within = (p, what) => Promise.race([p, new Promise((_, reject) => {
        setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), limitMs);
      })]);
      const messages = [];
      const ws = new WebSocket(url);
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.rawPC = pc;
      pc.addTransceiver('video', { direction: 'recvonly' });
      const dc = pc.createDataChannel('control');
      // The host's own messages ("stream" first of all) besides the health reports.
      const hostMessages = [];
      let firstHostMessage;
      const gotHostMessage = new Promise((resolve) => {
        firstHostMessage = resolve;
      });
      // Reports come every 2 s: once two have come on "control", one would have come on
      // "extra" too if the host sent them there.
      const reports = [];
      const twoReports = new Promise((resolve) => {
        dc.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.type === 'health') {
            reports.push(m);
            if (reports.length === 2) resolve();
          } else {
            hostMessages.push(m);
            firstHostMessage();
          }
        };
      });
      // Any other channel carries control messages too (here a binary one) but no reports.
      const extra = pc.createDataChannel('extra');
      let extraMessages = 0;
      extra.onmessage = () => {
        extraMessages++;
      };
      // After the host's first message, which describes the stream as it began (a quality
      // change that came first would be described there instead).
      extra.onopen = async () => {
        await gotHostMessage;
        extra.send(new TextEncoder().encode(JSON.stringify({ type: 'quality', preset: 'ULTRA' })));
      };
      pc.onicecandidate = (e) => {
        if (e.candidate) ws.send(JSON.stringify({ type: 'ice', candidate: e.candidate.toJSON() }));
      };
      const pending = [];
      let answered = false;
      const connected = new Promise((resolve) => {
        pc.onconnectionstatechange = () => {
          if (pc.connectionState === 'connected') resolve();
        };
      });
      await new Promise((resolve, reject) => {
        ws.onerror = () => reject(new Error('websocket error'));
        ws.onmessage = async (e) => {
          const m = JSON.parse(e.data);
          messages.push(m);
          if (m.type === 'peer_ready' || m.type === 'peer_joined') {
            ws.send(JSON.stringify({ type: 'auth', pin: pinText }));
          } else if (m.type === 'auth_ok') {
            const offer = await pc.createOffer();
            await pc.setLocalDescription(offer);
            ws.send(JSON.stringify({ type: 'offer', sdp: offer.sdp }));
          } else if (m.type === 'answer') {
            await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
            answered = true;
            for (const c of pending) await pc.addIceCandidate(c);
            resolve();
          } else if (m.type === 'ice') {
            if (answered) await pc.addIceCandidate(m.candidate);
            else pending.push(m.candidate);
          } else if (m.type === 'bye' || m.type === 'auth_fail') {
            reject(new Error(JSON.stringify(m)));
          }
        };
      });
      await within(connected, 'the connection');
      await within(twoReports, 'two health reports');
      return { messages, report: reports[0], extraMessages, hostMessages };
    },
    { url: `ws://127.0.0.1:${env('E2E_PORT')}/ws?code=123456789&role=viewer`, pinText: pin,
      limitMs: 30000 * timeScale },
  );

  const authOk = result.messages.find((m) => m.type === 'auth_ok');
  assert.equal(authOk.width, screen.width);
  assert.equal(authOk.height, screen.height);
  assert.equal(authOk.encoder, 'nvenc');
  assert.equal(authOk.fps, 60);
  const answer = result.messages.find((m) => m.type === 'answer');
  assert.match(answer.sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(answer.sdp, /a=msid:tessaran-stream tessaran-screen/);
  // Lost packets are sent again on request, on a retransmission payload of their own, and a
  // lost picture can be asked for.
  const h264 = answer.sdp.match(/a=rtpmap:(\d+) H264\/90000/)[1];
  assert.match(answer.sdp, new RegExp(`a=rtcp-fb:${h264} nack pli`));
  assert.match(answer.sdp, new RegExp(`a=rtpmap:(\\d+) rtx/90000\r\na=fmtp:\\1 apt=${h264}`));
  const ices = result.messages.filter((m) => m.type === 'ice');
  assert.ok(ices.length > 0, 'the host trickles its candidates');
  for (const { candidate } of ices) {
    assert.deepEqual(Object.keys(candidate).sort(),
      ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
    assert.match(candidate.candidate, /^candidate:\S+ \d+ \w+ \d+ 127\.0\.0\.1 \d+ typ /);
    assert.equal(typeof candidate.sdpMid, 'string');
    assert.equal(typeof candidate.sdpMLineIndex, 'number');
    assert.equal(candidate.usernameFragment, null);
  }
  // What the host streams comes when the channel opens.
  const stream = result.hostMessages[0];
  assert.deepEqual({ ...stream, encoder: undefined }, {
    type: 'stream', preset: 'auto', fps: 60, bitrate: '10M', encoder: undefined,
    width: screen.width, height: screen.height, auto: true, source: 'x11grab',
  });
  assert.ok(['nvenc', 'x264'].includes(stream.encoder), stream.encoder);
  assert.equal(result.report.type, 'health');
  assert.ok(['ok', 'warn', 'critical'].includes(result.report.status));
  assert.equal(result.extraMessages, 0, 'no reports on a channel other than "control"');
  assert.ok(!ices.some(({ candidate }) => candidate.candidate === ''), 'no end-of-candidates');
  // The configured encoder cannot run here (no GPU): one fallback to x264, then video.
  // (FFmpeg's failure may come after the first health report on a busy machine.)
  await until('the fallback to x264', () =>
    /\[capture\] Errore pipeline \(nvenc\), provo fallback x264: /.test(logText()));
  // The binary message on "extra" was a quality request; an unknown spelling gets the default.
  await until('the quality change', () =>
    /\[capture\] Cambio qualità live richiesto: ULTRA \(60 fps, 10M\)/.test(logText()));
  await until('one FFmpeg child at 60 fps and its standby',
    () => sameCapture(ffmpegChildren(), / -framerate 60 .* -b:v 10M /));

  const stats = await until('decoded frames', async () => {
    const s = await inboundVideo(page, 'window.rawPC');
    return s && s.framesDecoded > 10 && s.frameWidth > 0 ? s : null;
  });
  assert.equal(stats.frameWidth, screen.width);
  assert.equal(stats.frameHeight, screen.height);
  // The browser's receiver reports reach the host, which reads the round trip from them.
  await until('the receiver reports at the host', () =>
    /\[webrtc\] Rapporti RTCP dal viewer: rtt \d+ ms/.test(logText()));
  await ctx.close();
  await waitNoFFmpeg();
});

test('the viewer asks for the PIN, refuses a wrong one and then streams without freezing', async () => {
  const ctx = await newContext();
  const page = await openViewer(ctx, '0000');
  await page.waitForFunction(() => {
    const e = document.getElementById('form-error');
    return !e.hidden && e.textContent.includes('PIN non corretto');
  });
  assert.match(logText(), /Tentativo di connessione rifiutato: PIN errato/);

  await page.fill('#pin', pin);
  await page.click('#connect');
  const first = await waitConnected(page);
  assert.equal(first.frameWidth, screen.width);
  assert.equal(first.frameHeight, screen.height);
  // The video fills the window below the toolbar with its aspect ratio kept.
  const box = await page.evaluate(() => {
    const v = document.getElementById('screen');
    const r = v.getBoundingClientRect();
    const bar = document.getElementById('toolbar').getBoundingClientRect();
    return { w: r.width, h: r.height + bar.height, top: r.top - bar.bottom, fit: getComputedStyle(v).objectFit };
  });
  assert.deepEqual(box, { w: 1000, h: 700, top: 0, fit: 'contain' });

  // Five seconds' worth of video at 60 fps, however long the machine takes to decode them.
  const started = Date.now();
  const later = await framesPast(page, first.framesDecoded + 300, 60000);
  // A picture that waits for a keyframe or a capture that stalls stays frozen for seconds; a
  // machine too busy to decode on time holds single frames past the browser's freeze threshold
  // (150 ms over the average frame time), which is not what this looks for.
  const seconds = (Date.now() - started) / 1000;
  assert.ok(later.totalFreezesDuration < Math.max(1, seconds / 5),
    `frozen ${later.totalFreezesDuration} s of ${seconds} s in ${later.freezeCount} freeze(s)`);
  assert.equal(later.frameWidth, screen.width);
  await oneFFmpeg();
  assert.match(logText(), /\[webrtc\] Stato connessione P2P: connected/);
  assert.match(logText(), /\[webrtc\] DataChannel aperto: control/);
  assert.match(logText(), /\[capture\] Primo frame inviato su WebRTC \(keyframe=true, \d+ KB\)/);

  // "light": FFmpeg restarts at 30 fps and only the new one is left, with a standby at 30 fps.
  await page.selectOption('#quality', 'light');
  const children = await until('one FFmpeg child at 30 fps and its standby',
    () => sameCapture(ffmpegChildren(), / -framerate 30 /));
  assert.equal(children.length, 2);
  assert.match(logText(), /\[capture\] Cambio qualità live richiesto: light \(30 fps, 3M\)/);
  // Video goes on after "light" (a second's worth at 30 fps), from that one FFmpeg.
  const beforeLight = await inboundVideo(page);
  await framesPast(page, beforeLight.framesDecoded + 30);
  await oneFFmpeg();

  // Closing the page ends the session and its capture.
  await page.close();
  await waitNoFFmpeg();
  await until('the host to log the end', () =>
    /Sessione remota chiusa dal viewer/.test(logText()));
  await ctx.close();
});

test('a second viewer takes over from the first, and only with the PIN', async () => {
  const ctxA = await newContext();
  const a = await openViewer(ctxA);
  await waitConnected(a);
  // A newcomer with a wrong PIN leaves the running session alone: the first viewer is told
  // nothing and keeps receiving video (a second's worth).
  const ctxB = await newContext();
  const b = await openViewer(ctxB, '0000');
  await b.waitForFunction(() => {
    const e = document.getElementById('form-error');
    return !e.hidden && e.textContent.includes('PIN non corretto');
  });
  await framesPast(a, (await inboundVideo(a)).framesDecoded + 60);
  assert.equal(await a.evaluate(() => window.tessaranViewer.state), 'connected');
  assert.equal(await a.evaluate(() => document.getElementById('session-error').hidden), true);
  // With the PIN it takes over.
  await b.fill('#pin', pin);
  await b.click('#connect');
  const stats = await waitConnected(b);
  assert.equal(stats.frameWidth, screen.width);
  // The first one is told in plain words and offers to reconnect.
  await a.waitForFunction(() => {
    const e = document.getElementById('session-error');
    return !e.hidden && e.textContent.length > 0;
  });
  assert.equal(await a.isVisible('#reconnect'), true);
  // The first session's FFmpeg goes; the second viewer keeps receiving video (two seconds'
  // worth) from the one that is left.
  await oneFFmpeg();
  await framesPast(b, stats.framesDecoded + 120);
  await oneFFmpeg();
  await ctxA.close();
  await ctxB.close();
  await waitNoFFmpeg();
});

test('ten sessions in a row leave no FFmpeg child and no growing thread count or memory', async () => {
  const samples = [];
  for (let i = 0; i < 10; i++) {
    const before = hostThreads();
    const ctx = await newContext();
    const page = await openViewer(ctx);
    await waitConnected(page);
    const during = hostThreads();
    await ctx.close();
    await waitNoFFmpeg();
    // The session's own threads (streaming, ICE, DTLS) end a little after it: wait for them,
    // so that a slow end passes and a thread left behind fails.
    const own = new Map([...during, ...hostThreads()].filter(([tid]) => !before.has(tid)));
    const left = () => {
      const now = hostThreads();
      return [...own].filter(([tid]) => now.has(tid)).map(([, name]) => name);
    };
    try {
      await until(`the threads of session ${i + 1} to end`, () => left().length === 0, 30000);
    } catch {
      assert.fail(`session ${i + 1} left ${left().length} thread(s) running: ${left().join(', ')}`);
    }
    samples.push({ threads: hostThreads().size, rssKB: hostRSSKB() });
  }
  const threads = samples.map((s) => s.threads);
  const rss = samples.map((s) => s.rssKB);
  console.log(`host threads after each session: ${threads.join(' ')}`);
  if (process.env.E2E_DEBUG) console.log(`thread names: ${[...hostThreads().values()].sort().join(', ')}`);
  console.log(`host RSS (KB) after each session: ${rss.join(' ')}`);
  assert.ok(threads[9] <= threads[1], `thread count grows: ${threads.join(' ')}`);
  // Allocators keep some memory; a leak of a session's buffers would add megabytes each time.
  assert.ok(rss[9] - rss[2] < 40 * 1024, `memory grows: ${rss.join(' ')}`);
});
