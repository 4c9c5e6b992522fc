// The host seen through a lossy link (lossy_link.sh builds it): the browser's requests for lost
// packets are answered, and after the link drops for 2 s a fresh picture comes back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { connect, clockOffset, launch, newPage, readLinkLog, videoStats } from './bare_viewer.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this through lossy_link.sh)`);
  return v;
};
const origin = env('NET_ORIGIN');
const linkPid = Number(env('NET_LINK_PID'));
const linkLog = env('NET_LINK_LOG');
const paintsLog = env('NET_PAINTS');
const scale = Number(process.env.TESSARAN_TEST_TIME_SCALE) > 0 ? Number(process.env.TESSARAN_TEST_TIME_SCALE) : 1;
const limit = (ms) => ms * scale;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, ms) {
  const end = Date.now() + limit(ms);
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} after ${limit(ms)} ms`);
    await sleep(200);
  }
}

// frame_code's log: code -> wall-clock paint time in ms.
function paints() {
  const out = new Map();
  for (const line of fs.readFileSync(paintsLog, 'utf8').split('\n')) {
    const [kind, code, us] = line.split(' ');
    if (kind === 'paint') out.set(Number(code), Number(us) / 1000);
  }
  return out;
}

let browser;
let page;
let stream;
before(async () => {
  browser = await launch(origin);
  ({ page } = await newPage(browser, origin));
  await connect(page, `${origin.replace('http', 'ws')}/ws`, env('NET_CODE'), { codes: true });
  await until('the first decoded frame', async () => (await videoStats(page)).video?.framesDecoded > 0, 30000);
  // Some seconds of picture through the lossy link.
  await until('20 s of streaming with losses the browser asked to repair',
    async () => {
      const s = await videoStats(page);
      return s.video?.nackCount >= 5 && s.video.framesDecoded >= 300 ? s : null;
    }, 60000);
  stream = await videoStats(page);
});
after(async () => {
  await browser?.close();
});

test('the picture crosses a lossy link on a direct pair', () => {
  // The selected pair may be in a consent recheck ("in-progress") at the moment it is read.
  assert.ok(['succeeded', 'in-progress'].includes(stream.pair?.state), `pair ${stream.pair?.state}`);
  assert.equal(stream.pair.remoteType, 'host');
  assert.ok(stream.video.packetsLost > 0, 'the link lost packets');
});

// The host repairs loss by retransmission: it offers a retransmission payload in its answer and
// sends lost packets again when the browser asks.
test('the browser receives the retransmissions it asked for', async () => {
  const answer = await page.evaluate(() => window.bare.answer);
  assert.match(answer, /a=rtpmap:\d+ rtx\/90000/, 'the answer offers a retransmission payload');
  assert.ok(stream.video.nackCount > 0);
  assert.ok(stream.video.retransmittedPacketsReceived > 0,
    `${stream.video.nackCount} NACKs sent, ${stream.video.retransmittedPacketsReceived ?? 0} retransmissions received`);
});

test('a fresh picture comes back after a 2-s outage', async () => {
  const before = readLinkLog(fs.readFileSync(linkLog, 'utf8')).events.filter((e) => e.event === 'outage_end').length;
  process.kill(linkPid, 'SIGUSR1');
  const events = await until('the end of the outage', () => {
    const ev = readLinkLog(fs.readFileSync(linkLog, 'utf8')).events;
    return ev.filter((e) => e.event === 'outage_end').length > before ? ev : null;
  }, 10000);
  const begin = events.filter((e) => e.event === 'outage_begin').at(-1).t;
  const end = events.filter((e) => e.event === 'outage_end').at(-1).t;
  // Fresh: a code painted after the link went down, which the browser cannot have seen before.
  const fresh = async () => {
    const offset = await clockOffset(page);
    const seen = await page.evaluate(() => [...window.bare.seen.entries()]);
    const painted = paints();
    let first = null;
    for (const [code, t] of seen) {
      const p = painted.get(code);
      if (p !== undefined && p >= begin && (first === null || t - offset < first)) first = t - offset;
    }
    return first;
  };
  const shown = await until('a fresh picture after the outage', fresh, 30000);
  const recovery = shown - end;
  console.log(`fresh picture ${recovery.toFixed(0)} ms after the link came back`);
  assert.ok(recovery < limit(20000), `a fresh picture only ${recovery} ms after the link came back`);
});
