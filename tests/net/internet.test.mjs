// The viewer at the office reaches the host at home through two endpoint-independent NATs
// (internet.sh builds the network): a direct pair, no relay in the media path, and a picture.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { connect, launch, newPage, videoStats } from './bare_viewer.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this through internet.sh)`);
  return v;
};
const origin = env('NET_ORIGIN');
const scale = Number(process.env.TESSARAN_TEST_TIME_SCALE) > 0 ? Number(process.env.TESSARAN_TEST_TIME_SCALE) : 1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let browser;
after(async () => {
  await browser?.close();
});

test('both NATs endpoint-independent: a direct pair through the NATs and a decoded frame', async () => {
  browser = await launch(origin);
  const { page } = await newPage(browser, origin);
  await connect(page, `${origin.replace('http', 'ws')}/ws`, env('NET_CODE'), { iceServers: [{ urls: env('NET_STUN') }] });
  const end = Date.now() + 30000 * scale;
  let s = await videoStats(page);
  while (!(s.video?.framesDecoded > 0) && Date.now() < end) {
    await sleep(200);
    s = await videoStats(page);
  }
  assert.ok(s.video?.framesDecoded > 0, `no decoded frame (pair: ${JSON.stringify(s.pair)})`);
  console.log(`selected pair: local ${s.pair?.localType}, remote ${s.pair?.remoteType}`);
  assert.equal(s.pair?.state, 'succeeded');
  // Neither side's private address is reachable from the other, so a working pair that uses
  // no relay went through both NATs' mappings.
  assert.notEqual(s.pair.localType, 'relay');
  assert.notEqual(s.pair.remoteType, 'relay');
  assert.ok(['srflx', 'prflx'].includes(s.pair.localType) || ['srflx', 'prflx'].includes(s.pair.remoteType),
    `pair ${s.pair.localType}/${s.pair.remoteType}`);
});
