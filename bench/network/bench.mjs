// The browser side of bench/network (run.sh starts it in the viewer's namespace, with the link,
// Xvfb, the host and the reference senders running on the other side). For each sender it
// paints frame codes on the sender's screen for BENCH_SECONDS, reads them back from every
// decoded frame, samples the receiver's statistics every second and prints one profile's
// figures: freezes, fps, glass-to-glass, loss, NACK/PLI/keyframe counts, bitrate, recovery after
// each outage and the link's standing queue.
import fs from 'node:fs';
import { clockOffset, connect, disconnect, launch, newPage, readLinkLog, videoStats } from '../../tests/net/bare_viewer.mjs';
import { startFrameCode } from '../latency/frame_code.mjs';

const env = (name, dflt) => {
  const v = process.env[name] ?? dflt;
  if (v === undefined) throw new Error(`${name} is not set (run this through run.sh)`);
  return v;
};
const origin = env('BENCH_ORIGIN');
const profile = env('BENCH_PROFILE');
const seconds = Number(env('BENCH_SECONDS', '60'));
const frameCode = env('BENCH_FRAME_CODE');
const linkPid = Number(env('BENCH_LINK_PID'));
const linkLog = env('BENCH_LINK_LOG');
const display = env('BENCH_DISPLAY');
// The senders' screen width: the host may scale its picture down on a slow link.
const screenWidth = Number(env('BENCH_SCREEN_WIDTH', '1920'));

// "name=code[:preset]" for each sender, space-separated.
const senders = env('BENCH_SENDERS').split(' ').filter(Boolean).map((s) => {
  const [name, rest] = s.split('=');
  const [code, preset] = rest.split(':');
  return { name, code, preset };
});
// Outages: at these seconds of each run (BENCH_OUTAGES, e.g. "15 30 45"; linkemu's --outage
// gives their length).
// BENCH_TRACE=1: also the frames decoded and the time frozen in each second.
const trace = env('BENCH_TRACE', '') !== '';
// BENCH_SNAPSHOTS=<dir>: the last frame of each sender, as a PNG.
const snapshots = env('BENCH_SNAPSHOTS', '');
const outageAt = env('BENCH_OUTAGES', '').split(' ').filter(Boolean).map(Number);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function quantile(values, q) {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : NaN;
}
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');

// At most 2047 codes (below the pointer's); one every 100 ms covers 200 s.
const paintCodes = () => startFrameCode(frameCode, ['2047', '100', 'desktop'], { ...process.env, DISPLAY: display });

const delta = (a, b, key) => (b?.[key] ?? 0) - (a?.[key] ?? 0);

// A session whose page shows its pictures. A session whose receiver decodes frames that never
// reach the page's video element (a sender whose answer did not name its SSRC did that: the
// browser tied the stream to no track) could never show a code: it is replaced, and the
// output says so.
async function session(browser, sender) {
  let lastError = 'no picture';
  for (let attempt = 1; attempt <= 4; attempt++) {
    const { ctx, page } = await newPage(browser, origin);
    const fc = paintCodes();
    await fc.ready;
    const fail = async (why) => {
      lastError = why;
      await ctx.close();
      await fc.stop();
    };
    try {
      await connect(page, `${origin.replace('http', 'ws')}/ws`, sender.code, { codes: true, screenWidth });
    } catch (e) {
      await fail(String(e.message ?? e));
      continue;
    }
    // The first picture (a poor link may never show one), then the element showing it.
    const firstBy = Date.now() + 30000;
    while (Date.now() < firstBy && !((await videoStats(page)).video?.framesDecoded > 0)) await sleep(200);
    const shownBy = Date.now() + 5000;
    while (Date.now() < shownBy && (await videoStats(page)).frames === 0) await sleep(200);
    if ((await videoStats(page)).video?.framesDecoded > 0 && (await videoStats(page)).frames === 0) {
      await disconnect(page).catch(() => {});
      await fail('frames decoded, none shown');
      continue;
    }
    return { ctx, page, fc, attempts: attempt };
  }
  return { error: lastError };
}

async function measure(browser, sender) {
  const s = await session(browser, sender);
  if (s.error) return { sender, error: s.error };
  const { ctx, page, fc } = s;
  if (sender.preset) {
    await page.evaluate((p) => window.bare.dc.send(JSON.stringify({ type: 'quality', preset: p })), sender.preset);
    await sleep(3000);
  }
  const start = await videoStats(page);
  const offsetStart = await clockOffset(page);
  const t0 = Date.now();
  fc.go();
  const perSecond = [];
  const frozenPerSecond = [];
  let prev = start;
  let next = 0;
  for (let s = 1; s <= seconds; s++) {
    await sleep(Math.max(0, t0 + s * 1000 - Date.now()));
    const now = await videoStats(page);
    perSecond.push(delta(prev.video, now.video, 'framesDecoded'));
    frozenPerSecond.push(delta(prev.video, now.video, 'totalFreezesDuration'));
    prev = now;
    if (next < outageAt.length && s >= outageAt[next]) {
      process.kill(linkPid, 'SIGUSR1');
      next++;
    }
  }
  const t1 = Date.now();
  // Codes painted in the last seconds may still be on their way.
  await sleep(2000);
  const end = await videoStats(page);
  const offsetEnd = await clockOffset(page);
  const offset = (offsetStart + offsetEnd) / 2;
  const seen = new Map(await page.evaluate(() => [...window.bare.seen.entries()]));
  const answer = await page.evaluate(() => window.bare.answer);
  if (snapshots) {
    // The last frame as the page shows it, to see why codes were not read.
    const png = await page.evaluate(() => {
      const v = document.querySelector('video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      c.getContext('2d').drawImage(v, 0, 0);
      return c.toDataURL('image/png').split(',')[1];
    });
    fs.writeFileSync(`${snapshots}/${profile}-${sender.name}.png`, Buffer.from(png, 'base64'));
  }
  await disconnect(page);
  await ctx.close();
  await fc.stop();

  const g2g = [];
  let painted = 0;
  for (const [code, tx] of fc.paints) {
    if (tx > t1) continue;
    painted++;
    const t = seen.get(code);
    if (t !== undefined) g2g.push(t - offset - tx);
  }
  // The link's view of the run (host -> viewer is "ab"), and the outages it logged.
  const link = readLinkLog(fs.readFileSync(linkLog, 'utf8'));
  const inRun = link.seconds.filter((l) => l.dir === 'ab' && l.t > t0 && l.t <= t1 + 1000);
  const settled = inRun.filter((l) => l.t > t0 + 10000);
  const outages = [];
  const ev = link.events.filter((e) => e.t >= t0 && e.t <= t1 + 2000);
  for (let i = 0; i < ev.length; i++) {
    if (ev[i].event !== 'outage_begin') continue;
    const endEv = ev.slice(i + 1).find((e) => e.event === 'outage_end');
    if (!endEv) continue;
    // A fresh picture: the first code painted after the link went down, shown after it is back.
    let first = Infinity;
    for (const [code, tx] of fc.paints) {
      const t = seen.get(code);
      if (tx >= ev[i].t && t !== undefined) first = Math.min(first, t - offset);
    }
    outages.push(first - endEv.t);
  }
  const sum = (key) => inRun.reduce((a, l) => a + (l[key] ?? 0), 0);
  const v0 = start.video;
  const v1 = end.video;
  const lost = delta(v0, v1, 'packetsLost');
  const received = delta(v0, v1, 'packetsReceived');
  return {
    sender,
    rtx: /a=rtpmap:\d+ rtx\/90000/.test(answer ?? ''),
    freezes: delta(v0, v1, 'freezeCount'),
    frozenSec: delta(v0, v1, 'totalFreezesDuration'),
    fpsP10: quantile(perSecond, 0.1),
    fpsMedian: quantile(perSecond, 0.5),
    g2gMedian: quantile(g2g, 0.5),
    g2gP95: quantile(g2g, 0.95),
    notSeen: painted - g2g.length,
    painted,
    lossPct: received + lost > 0 ? (100 * lost) / (received + lost) : NaN,
    nacks: delta(v0, v1, 'nackCount'),
    plis: delta(v0, v1, 'pliCount') + delta(v0, v1, 'firCount'),
    keyframes: delta(v0, v1, 'keyFramesDecoded'),
    retransmitted: delta(v0, v1, 'retransmittedPacketsReceived'),
    kbps: (8 * delta(v0, v1, 'bytesReceived')) / 1000 / ((t1 - t0) / 1000),
    offeredKbps: inRun.length ? sum('offeredKbps') / inRun.length : NaN,
    linkDrops: sum('queueDrops'),
    linkLost: sum('lost'),
    queueMedian: quantile(settled.map((l) => l.queueMsMin), 0.5),
    queueMax: settled.length ? Math.max(...settled.map((l) => l.queueMsMin)) : NaN,
    outages,
    attempts: s.attempts,
    perSecond,
    frozenPerSecond,
    pair: end.pair ? `${end.pair.localType}/${end.pair.remoteType}` : '-',
  };
}

function print(r) {
  const p = `[${profile}] ${r.sender.name}:`;
  if (r.error) {
    console.log(`${p} no session (${r.error})`);
    return;
  }
  console.log(`${p} freezes ${r.freezes}, ${f1(r.frozenSec)} s frozen of ${seconds}; fps p10 ${f0(r.fpsP10)}, median ${f0(r.fpsMedian)}`);
  console.log(`${p} glass-to-glass median ${f0(r.g2gMedian)} ms, p95 ${f0(r.g2gP95)} ms (${r.painted - r.notSeen} of ${r.painted} codes seen)`);
  console.log(`${p} loss ${f1(r.lossPct)} % after repair; NACKs ${r.nacks}, retransmissions received ${r.retransmitted}${r.rtx ? '' : ' (no rtx in the answer)'}, PLIs ${r.plis}, keyframes ${r.keyframes}`);
  console.log(`${p} bitrate received ${f0(r.kbps)} kbit/s, offered to the link ${f0(r.offeredKbps)} kbit/s; link dropped ${r.linkDrops} (queue full) and ${r.linkLost} (loss); standing queue median ${f0(r.queueMedian)} ms, max ${f0(r.queueMax)} ms (per-second minimum, after 10 s)`);
  if (r.outages.length) {
    console.log(`${p} fresh picture after each outage: ${r.outages.map((x) => (Number.isFinite(x) ? `${f0(x)} ms` : 'never')).join(', ')}`);
  }
  console.log(`${p} candidate pair ${r.pair}${r.attempts > 1 ? ` (session ${r.attempts}: the page showed no picture in the earlier ones)` : ''}`);
  if (trace) {
    console.log(`${p} frames decoded each second: ${r.perSecond.join(' ')}`);
    console.log(`${p} seconds frozen each second: ${r.frozenPerSecond.map((x) => x.toFixed(1)).join(' ')}`);
  }
}

const browser = await launch(origin);
try {
  for (const sender of senders) print(await measure(browser, sender));
} finally {
  await browser.close();
}
