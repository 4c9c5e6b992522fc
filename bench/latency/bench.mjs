// The browser side of the latency benchmark (started by run.sh inside a loopback-only network
// namespace, with Xvfb, the host and the reference sender running). For each sender it shows
// frame codes on the X screen (frame_code), reads them back from every decoded video frame in
// headless Chromium (requestVideoFrameCallback, canvas) and prints glass-to-glass and
// click-to-photon figures; for the host also its CPU and memory.
import fs from 'node:fs';
import { env, sleep } from '../../tests/e2e/helpers.mjs';
import { clockOffset, connect as connectBare, disconnect, launch, newPage as newBarePage, videoStats } from '../../tests/net/bare_viewer.mjs';
import { startFrameCode } from './frame_code.mjs';

const port = env('BENCH_PORT');
const hostPid = Number(env('BENCH_HOST_PID'));
const hostCode = env('BENCH_HOST_CODE');
const refCode = env('BENCH_REF_CODE');
const frameCode = env('BENCH_FRAME_CODE');
const label = env('BENCH_LABEL');
const changes = Number(env('BENCH_CHANGES', '250'));
const intervalMs = Number(env('BENCH_INTERVAL_MS', '100'));
const moves = Number(env('BENCH_MOVES', '40'));
const rounds = Number(env('BENCH_ROUNDS', '3'));
const withHostFigures = env('BENCH_HOST_FIGURES', '0') === '1';
// "compare" (the host against the reference), "long" (one host session for BENCH_MINUTES,
// figures per minute) or "sessions" (BENCH_SESSIONS short host sessions in a row).
const mode = env('BENCH_MODE', 'compare');
const minutes = Number(env('BENCH_MINUTES', '5'));
const sessionCount = Number(env('BENCH_SESSIONS', '10'));
const origin = `http://127.0.0.1:${port}`;

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return { n: 0 };
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { median: at(0.5), p95: at(0.95), max: v[v.length - 1], n: v.length };
}
const fmt = (s) =>
  s.n ? `median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms, max ${s.max.toFixed(1)} ms, n ${s.n}` : 'n 0';

let browser;

// A bare viewer (tests/net/bare_viewer.mjs) of the sender with this code, reading the frame
// codes that a new frame_code (started with args) paints; resolves once code 0 is on screen.
async function watch(code, args) {
  const { ctx, page } = await newBarePage(browser, origin);
  const fc = startFrameCode(frameCode, args);
  await fc.ready;
  await connectBare(page, `ws://127.0.0.1:${port}/ws`, code, { codes: true });
  await page.waitForFunction(() => window.bare.seen.has(0), null, { timeout: 30000 });
  const end = async () => {
    await disconnect(page);
    await ctx.close();
    await fc.stop();
  };
  return { page, fc, end };
}

// Paints the codes and waits until the last one was seen (or would have been); returns the
// clock offset taken before.
async function showCodes(page, fc) {
  const offset = await clockOffset(page);
  fc.go();
  await page.waitForFunction(
    (n) => [...window.bare.seen.keys()].some((k) => k >= n) || false,
    changes, { timeout: changes * intervalMs * 1.25 + 20000 }).catch(() => {});
  await sleep(500);
  return offset;
}

// Glass-to-glass of every painted code that the page saw, in ms, with the page's frame clock
// brought to the wall clock by `offset`; `keep` selects codes by their paint time.
function glassToGlass(paints, seen, offset, keep = () => true) {
  const g2g = [];
  const toReceive = [];
  for (const [c, tx] of paints) {
    const s = seen.get(c);
    if (!s || !keep(tx)) continue;
    g2g.push(s.t - offset - tx);
    if (s.receive !== null) toReceive.push(s.receive - offset - tx);
  }
  return { g2g, toReceive };
}
const seenCodes = async (page) => new Map(await page.evaluate(() =>
  [...window.bare.seen].map(([c, t]) => [c, { t, receive: window.bare.received.get(c) ?? null }])));

// Where the browser spends a frame, from the receiver's statistics over the whole session:
// jitter buffer (first packet received -> out to the decoder), decode, and first packet
// received -> decoded.
async function browserTimes(page) {
  const v = (await videoStats(page)).video;
  if (!v || !v.framesDecoded) return 'no statistics';
  const ms = (total, count) => (count ? ((1000 * total) / count).toFixed(1) : '-');
  return `jitter buffer ${ms(v.jitterBufferDelay, v.jitterBufferEmittedCount)} ms, decode ${ms(v.totalDecodeTime, v.framesDecoded)} ms, received -> decoded ${ms(v.totalProcessingDelay, v.framesDecoded)} ms (${v.framesDecoded} frames decoded)`;
}

async function measure(code, name) {
  const { page, fc, end } = await watch(code, [String(changes), String(intervalMs)]);
  const offsetStart = await showCodes(page, fc);
  // Click-to-photon: one pointer move at a time on the data channel, until the X client's
  // answer to it is on screen.
  const c2p = await page.evaluate(async (count) => {
    const B = window.bare;
    const out = [];
    for (let i = 0; i < count; i++) {
      const before = B.lastCode;
      const t0 = performance.timeOrigin + performance.now();
      const seen = new Promise((resolve) => {
        B.waiters.push((v, t) => {
          if (v >= 2048 && v !== before) {
            resolve(t);
            return true;
          }
          return false;
        });
        setTimeout(() => resolve(null), 3000);
      });
      B.dc.send(JSON.stringify({ type: 'mouse_move', x: i % 2 ? 0.7 : 0.3, y: 0.5 + (i % 7) * 0.01 }));
      const t = await seen;
      if (t !== null) out.push(t - t0);
      await new Promise((r) => setTimeout(r, 150));
    }
    return out;
  }, moves);
  const offsetEnd = await clockOffset(page);
  const seen = await seenCodes(page);
  const { g2g, toReceive } = glassToGlass(fc.paints, seen, (offsetStart + offsetEnd) / 2);
  const browserSide = await browserTimes(page);
  await end();
  const r = { name, g2g: stats(g2g), toReceive: stats(toReceive), c2p: stats(c2p), offsetStart, offsetEnd, missed: changes - g2g.length, values: { g2g, c2p } };
  console.log(`[${label}] ${name}: glass-to-glass ${fmt(r.g2g)}`);
  console.log(`[${label}] ${name}: paint -> last packet received ${fmt(r.toReceive)}`);
  console.log(`[${label}] ${name}: click-to-photon ${fmt(r.c2p)}`);
  console.log(`[${label}] ${name}: in the browser, per frame: ${browserSide}`);
  console.log(`[${label}] ${name}: codes not seen ${r.missed} of ${changes}; frame clock - wall clock ${offsetStart.toFixed(2)} / ${offsetEnd.toFixed(2)} ms (start / end, subtracted)`);
  return r;
}

// CPU time (user + system) of one process, its own threads only, in clock ticks.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}
// The live FFmpeg children of pid (the capture and its standby encoder).
function ffmpegsOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const f = stat.slice(close + 2).split(' ');
      if (Number(f[1]) === pid && stat.slice(stat.indexOf('(') + 1, close) === 'ffmpeg' && f[0] !== 'Z') {
        out.push(Number(name));
      }
    } catch {}
  }
  return out;
}
// CPU time of every FFmpeg child pid ever had, in clock ticks: the live ones' own, plus what the
// children reaped so far used (pid's cutime + cstime). A child replaced within a measurement
// (a keyframe, a new setting) is counted whole, and a pid that has gone is never read.
function childrenTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  let ticks = Number(f[13]) + Number(f[14]);
  for (const child of ffmpegsOf(pid)) {
    try {
      ticks += cpuTicks(child);
    } catch {
      // reaped between the listing and the read: its time is in the next cutime
    }
  }
  return ticks;
}
const rssKB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function cpu(busy) {
  const { page, fc, end } = await watch(hostCode, busy ? ['0', '1000', 'busy'] : ['0', '1000']);
  fc.go();
  await sleep(3000);
  const seconds = 10;
  const h0 = cpuTicks(hostPid);
  const f0 = childrenTicks(hostPid);
  const each0 = new Map(ffmpegsOf(hostPid).map((p) => [p, cpuTicks(p)]));
  const frames0 = await page.evaluate(() => window.bare.frames);
  await sleep(seconds * 1000);
  const h1 = cpuTicks(hostPid);
  const f1 = childrenTicks(hostPid);
  // Each child that ran through the whole measurement, with its memory: the capture and the
  // standby encoder, parked.
  const each = [];
  for (const p of ffmpegsOf(hostPid)) {
    try {
      if (each0.has(p)) each.push(`${(((cpuTicks(p) - each0.get(p)) / 100 / seconds) * 100).toFixed(1)} %, ${(rssKB(p) / 1024).toFixed(0)} MiB`);
    } catch {}
  }
  const frames1 = await page.evaluate(() => window.bare.frames);
  await end();
  const hz = 100;
  const host = ((h1 - h0) / hz / seconds) * 100;
  const ffmpeg = ((f1 - f0) / hz / seconds) * 100;
  console.log(`[${label}] host CPU, ${busy ? 'moving' : 'static'} screen: host ${host.toFixed(1)} %, FFmpeg ${ffmpeg.toFixed(1)} % of one core (${((frames1 - frames0) / seconds).toFixed(1)} frames/s shown); FFmpeg children: ${each.join('; ') || 'none throughout'}`);
  return { host, ffmpeg };
}

async function sessions(count) {
  let first = 0;
  for (let i = 0; i < count; i++) {
    await (await watch(hostCode, ['0', '1000'])).end();
    if (i === 0) first = rssKB(hostPid);
  }
  await sleep(2000);
  const last = rssKB(hostPid);
  console.log(`[${label}] host RSS after 1 session ${(first / 1024).toFixed(1)} MiB, after ${count} sessions ${(last / 1024).toFixed(1)} MiB`);
}

// One host session that streams for `minutes`: a code every interval (at most 2047 codes, the
// values below the pointer's), glass-to-glass per minute of paint time, the clock offset taken
// again at every minute, and the host's RSS at every minute.
async function longSession() {
  const total = minutes * 60000;
  const interval = Math.max(intervalMs, Math.ceil(total / 2047));
  const count = Math.floor(total / interval);
  const { page, fc, end } = await watch(hostCode, [String(count), String(interval)]);
  const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const frames = async () => page.evaluate(() => window.bare.frames);
  const offsets = [await clockOffset(page)];
  const rss = [rssKB(hostPid)];
  const shown = [await frames()];
  const loads = [loadavg()];
  fc.go();
  const t0 = Date.now();
  for (let m = 1; m <= minutes; m++) {
    await sleep(Math.max(0, t0 + m * 60000 - Date.now()));
    offsets.push(await clockOffset(page));
    rss.push(rssKB(hostPid));
    shown.push(await frames());
    loads.push(loadavg());
  }
  await sleep(2000);
  const seen = await seenCodes(page);
  const first = Math.min(...fc.paints.values());
  console.log(`[${label}] one session of ${minutes} min, a code every ${interval} ms (${count} codes), host only`);
  const medians = [];
  for (let m = 0; m < minutes; m++) {
    const inMinute = (tx) => tx >= first + m * 60000 && tx < first + (m + 1) * 60000;
    const { g2g } = glassToGlass(fc.paints, seen, (offsets[m] + offsets[m + 1]) / 2, inMinute);
    const st = stats(g2g);
    medians.push(st.median);
    const painted = [...fc.paints.values()].filter(inMinute).length;
    console.log(`[${label}] minute ${m + 1}: glass-to-glass ${fmt(st)}, codes not seen ${painted - st.n}, ${((shown[m + 1] - shown[m]) / 60).toFixed(1)} frames/s shown; host RSS ${(rss[m + 1] / 1024).toFixed(1)} MiB; frame clock - wall clock ${offsets[m + 1].toFixed(2)} ms; load at the minute's end ${loads[m + 1]}`);
  }
  console.log(`[${label}] last minute - first minute, glass-to-glass median: ${(medians[minutes - 1] - medians[0]).toFixed(1)} ms; host RSS ${(rss[0] / 1024).toFixed(1)} -> ${(rss[minutes] / 1024).toFixed(1)} MiB`);
  await end();
}

// `sessionCount` short host sessions in a row, each with its own viewer page; the spread of
// their medians shows any offset that depends on the session.
async function manySessions() {
  const medians = [];
  for (let i = 0; i < sessionCount; i++) {
    const { page, fc, end } = await watch(hostCode, [String(changes), String(intervalMs)]);
    const offsetStart = await showCodes(page, fc);
    const offsetEnd = await clockOffset(page);
    const seen = await seenCodes(page);
    const st = stats(glassToGlass(fc.paints, seen, (offsetStart + offsetEnd) / 2).g2g);
    medians.push(st.median);
    console.log(`[${label}] session ${i + 1} of ${sessionCount}: glass-to-glass ${fmt(st)}; load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    await end();
  }
  const got = medians.filter((m) => m !== undefined).sort((a, b) => a - b);
  const mean = got.reduce((a, b) => a + b, 0) / got.length;
  const sd = Math.sqrt(got.reduce((a, b) => a + (b - mean) ** 2, 0) / got.length);
  console.log(`[${label}] session medians: min ${got[0].toFixed(1)} ms, median ${got[Math.floor(got.length / 2)].toFixed(1)} ms, max ${got[got.length - 1].toFixed(1)} ms, spread (max - min) ${(got[got.length - 1] - got[0]).toFixed(1)} ms, standard deviation ${sd.toFixed(1)} ms`);
}

browser = await launch(origin);
try {
  if (mode === 'long') {
    await longSession();
  } else if (mode === 'sessions') {
    await manySessions();
  } else {
    // Rounds with the order swapped each time (host first, then reference first...), so that
    // neither sender always runs on a browser that has just warmed up or cooled down.
    const refName = 'reference (ximagesrc ! x264enc ! webrtcbin)';
    const all = { host: { g2g: [], c2p: [] }, ref: { g2g: [], c2p: [] } };
    const ratios = [];
    for (let round = 1; round <= rounds; round++) {
      const order = round % 2 ? ['host', 'ref'] : ['ref', 'host'];
      const r = {};
      for (const who of order) {
        r[who] = await measure(who === 'host' ? hostCode : refCode, who === 'host' ? 'tessaran-host' : refName);
        all[who].g2g.push(...r[who].values.g2g);
        all[who].c2p.push(...r[who].values.c2p);
      }
      ratios.push(r.host.g2g.median / r.ref.g2g.median);
      console.log(`[${label}] round ${round} of ${rounds}: ratio host / reference, glass-to-glass median: ${(r.host.g2g.median / r.ref.g2g.median).toFixed(2)}, click-to-photon median: ${(r.host.c2p.median / r.ref.c2p.median).toFixed(2)}`);
    }
    if (rounds > 1) {
      const [h, f] = [stats(all.host.g2g), stats(all.ref.g2g)];
      const [hc, fc] = [stats(all.host.c2p), stats(all.ref.c2p)];
      console.log(`[${label}] all rounds, tessaran-host: glass-to-glass ${fmt(h)}; click-to-photon ${fmt(hc)}`);
      console.log(`[${label}] all rounds, reference: glass-to-glass ${fmt(f)}; click-to-photon ${fmt(fc)}`);
      console.log(`[${label}] all rounds, ratio host / reference, glass-to-glass median: ${(h.median / f.median).toFixed(2)} (per round: ${ratios.map((x) => x.toFixed(2)).join(', ')}), click-to-photon median: ${(hc.median / fc.median).toFixed(2)}`);
    }
    if (withHostFigures) {
      await cpu(false);
      await cpu(true);
      await sessions(20);
    }
  }
} finally {
  await browser.close();
}
