// The viewer at the office opens https://relay.example/ (dns_relay.sh sets up the relay, its
// certificate, coturn and the host at home behind two symmetric NATs), types the code and the
// PIN, and gets the picture through the relay's TURN server: the page is served and signals
// over wss by the relay's name only.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, newContext, openViewer, waitVideo } from '../e2e/helpers.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this through dns_relay.sh)`);
  return v;
};
const origin = env('NET_ORIGIN');
const relayName = new URL(origin).hostname;

let browser;
before(async () => {
  // Only the relay's name resolves, through the namespace's hosts file.
  browser = await launchBrowser({ resolverRules: `MAP * ~NOTFOUND, EXCLUDE ${relayName}` });
});
after(async () => {
  await browser?.close();
});

// The selected candidate pair: the types of its two candidates.
const selectedPair = (page) =>
  page.evaluate(async () => {
    const all = new Map();
    (await window.tessaranViewer.pc.getStats()).forEach((s) => all.set(s.id, s));
    for (const s of all.values()) {
      if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
      const pair = all.get(s.selectedCandidatePairId);
      return { state: pair.state, local: all.get(pair.localCandidateId)?.candidateType,
        remote: all.get(pair.remoteCandidateId)?.candidateType };
    }
    return null;
  });

test('the viewer from the relay\'s name over https and wss: code, PIN, a relayed picture', async () => {
  const ctx = await newContext(browser, origin);
  const sockets = [];
  ctx.on('page', (p) => p.on('websocket', (ws) => sockets.push(ws.url())));
  // The relay describes no screen: the form names the relay and asks for the PIN, and the page
  // does not take the relay for a host that may have the PIN in the clear.
  const page = await openViewer(ctx, origin, env('NET_CODE'), env('NET_PIN'), { pinShown: true });
  assert.equal(await page.textContent('#host-info'), `Server di collegamento: ${relayName}`);
  await waitVideo(page, 40000);
  assert.equal(await page.evaluate(() => window.tessaranViewer.session.options.legacyPin), false);
  const pair = await selectedPair(page);
  console.log(`selected pair: ${JSON.stringify(pair)}`);
  assert.ok(['succeeded', 'in-progress'].includes(pair?.state), JSON.stringify(pair));
  assert.ok(pair.local === 'relay' || pair.remote === 'relay', JSON.stringify(pair));
  assert.ok(sockets.length > 0);
  for (const url of sockets) assert.match(url, new RegExp(`^wss://${relayName.replace('.', '\\.')}/ws\\b`));
  await ctx.close();
});
