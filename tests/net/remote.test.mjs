// The viewer page as the relay serves it, at the office, reaching the host at home through two
// symmetric NATs (remote.sh builds the network and does what the rows ask of it): a relayed pair
// with the credentials the relay minted, a picture that goes on while the relay restarts, a
// picture back after the home's public address changed, TURN over TCP when the office lets no
// UDP out, and then when the home does not either, TURN over TLS on 443 when that is all both
// sides may reach, and a turns: server with a certificate the host must not trust.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { launchBrowser, newContext, openViewer, sleep, timeScale, until, waitVideo } from '../e2e/helpers.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this through remote.sh)`);
  return v;
};
const origin = env('NET_ORIGIN');

// Asks remote.sh to change the network and waits until it did.
async function ask(what) {
  await writeFile(env('NET_ASK'), `${what}\n`);
  const told = (await readFile(env('NET_TOLD'), 'utf8')).trim();
  assert.equal(told, 'ok', `${what}: ${told}`);
}

// The selected pair with its two candidates, and the frames decoded so far.
const pairStats = (page) =>
  page.evaluate(async () => {
    const pc = window.tessaranViewer.pc;
    if (!pc) return { frames: 0, pair: null, samePeer: false };
    const all = new Map();
    (await pc.getStats()).forEach((s) => all.set(s.id, s));
    let frames = 0;
    let pair = null;
    for (const s of all.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') frames = s.framesDecoded ?? 0;
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = all.get(s.selectedCandidatePairId);
    }
    if (pair) {
      const local = all.get(pair.localCandidateId);
      const remote = all.get(pair.remoteCandidateId);
      pair = { state: pair.state, localType: local?.candidateType, remoteType: remote?.candidateType,
        localRelayProtocol: local?.relayProtocol, localUrl: local?.url, remoteAddress: remote?.address };
    }
    return { frames, pair, samePeer: pc === window.markedPeer };
  });

// The decoded-frame count and the page's own clock, sampled: the longest time it stood still.
async function longestStall(page, forMs) {
  let last = -1;
  let since = Date.now();
  let worst = 0;
  const end = Date.now() + forMs;
  while (Date.now() < end) {
    const { frames } = await pairStats(page);
    const now = Date.now();
    if (frames !== last) {
      last = frames;
      since = now;
    }
    worst = Math.max(worst, now - since);
    await sleep(100);
  }
  return worst;
}

// The selected pair may be in a consent recheck ("in-progress") at the moment it is read.
const assertSelected = (pair) =>
  assert.ok(['succeeded', 'in-progress'].includes(pair?.state), JSON.stringify(pair));

let browser;
let page;
before(async () => {
  const host = new URL(origin).hostname;
  browser = await launchBrowser({
    resolverRules: `MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${host}, EXCLUDE turn.example`,
    // The browser's TURN over TLS is not what these rows check (the host's is): it is let
    // accept the certificate of the test's own authority.
    args: [`--unsafely-treat-insecure-origin-as-secure=${origin}`, '--ignore-certificate-errors'],
  });
});
after(async () => {
  await browser?.close();
});

async function viewer() {
  const ctx = await newContext(browser, origin);
  await ctx.grantPermissions(['camera', 'microphone'], { origin });
  return openViewer(ctx, origin, env('NET_CODE'));
}

test('both NATs symmetric: a relayed pair with the relay\'s credentials and a decoded frame', async () => {
  page = await viewer();
  await waitVideo(page, 40000);
  const { pair } = await pairStats(page);
  console.log(`selected pair: ${JSON.stringify(pair)}`);
  assertSelected(pair);
  assert.ok(pair.localType === 'relay' || pair.remoteType === 'relay', JSON.stringify(pair));
});

test('the relay restarts during the session: the picture never stops', async () => {
  const before = (await pairStats(page)).frames;
  const stalled = longestStall(page, 6000 * timeScale);
  await sleep(500);
  await ask('restart-relay');
  const worst = await stalled;
  assert.ok(worst < 1000 * timeScale, `the picture stood still for ${worst} ms`);
  assert.ok((await pairStats(page)).frames > before);
  assert.equal(await page.evaluate(() => window.tessaranViewer.state), 'connected');
});

// Every mapping of the home router goes with its old address, the TCP connection to the TURN
// server included: the host must survive that and the viewer get a new connection.
test('the home\'s public address changes: the picture is back within 60 s', async () => {
  await page.evaluate(() => { window.markedPeer = window.tessaranViewer.pc; });
  const stopped = (await pairStats(page)).frames;
  await ask('new-home-address');
  const changedAt = Date.now();
  // Frames again: on a new peer connection, or (should the old one survive) many more on it.
  await until('the picture back', async () => {
    const { frames, pair, samePeer } = await pairStats(page);
    return ['succeeded', 'in-progress'].includes(pair?.state) && (samePeer ? frames > stopped + 60 : frames > 0);
  }, 60000, 250);
  await waitVideo(page, 10000);
  console.log(`picture back ${Date.now() - changedAt} ms after the address change`);
  const { pair } = await pairStats(page);
  assert.ok(pair.localType === 'relay' || pair.remoteType === 'relay', JSON.stringify(pair));
});

test('UDP blocked at the office: TURN over TCP and a decoded frame', async () => {
  await page?.context().close();
  await ask('block-udp');
  page = await viewer();
  await waitVideo(page, 40000).catch(async (e) => {
    console.log(`local candidates: ${await page.evaluate(async () => {
      const out = [];
      (await window.tessaranViewer.pc?.getStats())?.forEach((s) => {
        if (s.type === 'local-candidate') out.push(`${s.candidateType}/${s.protocol}/${s.relayProtocol ?? ''}/${s.url ?? ''}`);
      });
      return out.join(' ');
    })}`);
    throw e;
  });
  const { pair } = await pairStats(page);
  console.log(`selected pair: ${JSON.stringify(pair)}`);
  assertSelected(pair);
  assert.equal(pair.localType, 'relay', JSON.stringify(pair));
  assert.equal(pair.localRelayProtocol, 'tcp', JSON.stringify(pair));
});

// The host keeps TURN over TCP in reserve while it has TURN over UDP; with no UDP out of the home
// either, its first attempt fails and the viewer is asked for a new offer, which gets it.
test('UDP blocked at home too: the host falls back to TURN over TCP', async () => {
  await page?.context().close();
  await ask('block-udp-home');
  page = await viewer();
  const started = Date.now();
  await waitVideo(page, 60000);
  console.log(`first frame ${Date.now() - started} ms after the viewer opened`);
  const { pair } = await pairStats(page);
  console.log(`selected pair: ${JSON.stringify(pair)}`);
  assertSelected(pair);
  assert.equal(pair.localType, 'relay', JSON.stringify(pair));
  assert.equal(pair.remoteType, 'relay', JSON.stringify(pair));
});

// Only TCP to 443 (and the relay's signalling) leaves either side: both ends relay through
// coturn over TLS, the host through its own verified tunnel. The host's relayed candidate
// carries the address coturn relays on, never the tunnel's loopback end.
test('only TCP 443 open: both sides relay over TLS and a frame decodes', async () => {
  await page?.context().close();
  await ask('only-443');
  page = await viewer();
  const started = Date.now();
  await waitVideo(page, 60000);
  console.log(`first frame ${Date.now() - started} ms after the viewer opened`);
  const { pair } = await pairStats(page);
  console.log(`selected pair: ${JSON.stringify(pair)}`);
  assertSelected(pair);
  assert.equal(pair.localType, 'relay', JSON.stringify(pair));
  assert.equal(pair.localRelayProtocol, 'tls', JSON.stringify(pair));
  assert.equal(pair.remoteType, 'relay', JSON.stringify(pair));
  assert.equal(pair.remoteAddress, new URL(origin).hostname, JSON.stringify(pair));
});

test('a turns: server with a certificate the host does not trust: refused, no credentials sent', async () => {
  await ask('untrusted-refused');
});
