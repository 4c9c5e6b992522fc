// The viewer page through the balancer in front of two relay nodes on one bus (cluster.sh starts
// them and does what the rows ask): host and viewer on different nodes pair with a PIN and
// decode; the host's node is killed and the host comes back through the other while the picture
// goes on; the whole bus goes and comes back, and a new viewer pairs again.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import {
  env, framesDecoded, launchBrowser, newContext, openViewer, sleep, timeScale, until, waitVideo,
} from '../e2e/helpers.mjs';

const origin = env('E2E_ORIGIN');
const code = env('E2E_CODE');
const pin = env('E2E_PIN');
const nodePorts = env('E2E_NODE_PORTS').split(',').map(Number);

// Asks cluster.sh to do something and waits until it is done.
async function ask(what) {
  await writeFile(env('E2E_ASK'), `${what}\n`);
  const told = (await readFile(env('E2E_TOLD'), 'utf8')).trim();
  assert.equal(told, 'ok', `${what}: ${told}`);
}

// A node's gauges ("hosts", "viewers") from /metrics, or null when it does not answer.
async function gauges(n) {
  try {
    const text = await (await fetch(`http://127.0.0.1:${nodePorts[n]}/metrics`)).text();
    const read = (name) => Number(text.match(new RegExp(`^tessaran_relay_${name} (\\d+)$`, 'm'))?.[1]);
    return { hosts: read('hosts'), viewers: read('viewers') };
  } catch {
    return null;
  }
}

async function healthz(n) {
  const res = await fetch(`http://127.0.0.1:${nodePorts[n]}/healthz`);
  return { status: res.status, text: await res.text() };
}

const registrations = async () =>
  (await readFile(env('E2E_HOST_LOG'), 'utf8')).split('Registrato su signaling').length - 1;

// Samples the decoded-frame count every 100 ms until done() resolves: the longest time it
// stood still.
async function longestStallUntil(page, done) {
  let finished = false;
  done.finally(() => { finished = true; });
  let last = -1;
  let since = Date.now();
  let worst = 0;
  while (!finished) {
    const frames = await framesDecoded(page);
    const now = Date.now();
    if (frames !== last) {
      last = frames;
      since = now;
    }
    worst = Math.max(worst, now - since);
    await sleep(100);
  }
  await done;
  return worst;
}

let browser;
let page;
let hostNode;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A relay cannot tell whether a host asks for a PIN: the host's answer brings the field.
async function viewer() {
  const ctx = await newContext(browser, origin, {}, { media: true });
  const page = await openViewer(ctx, origin, code);
  await page.waitForFunction(() => !document.getElementById('pin-row').hidden);
  await page.fill('#pin', pin);
  await page.click('#connect');
  return page;
}

test('host and viewer on different nodes pair with the PIN and decode', async () => {
  // The host connected first, so the balancer (least connections) sends the viewer to the other
  // node.
  const before = await Promise.all([gauges(0), gauges(1)]);
  hostNode = before.findIndex((g) => g?.hosts === 1);
  assert.ok(hostNode >= 0, `no node has the host: ${JSON.stringify(before)}`);
  page = await viewer();
  await waitVideo(page, 40000);
  const now = await gauges(1 - hostNode);
  assert.equal(now.viewers, 1, `the viewer is not on the other node: ${JSON.stringify(now)}`);
});

test('the host\'s node is killed: the host is back through the other and the picture goes on', async () => {
  const registered = await registrations();
  const other = 1 - hostNode;
  const back = (async () => {
    await ask(`kill-node ${hostNode}`);
    await until('the host registered again', async () => (await registrations()) > registered, 30000, 200);
    await until('the host on the live node', async () => (await gauges(other))?.hosts === 1, 15000, 200);
    // Some more picture after the host is back.
    await sleep(1500);
  })();
  const worst = await longestStallUntil(page, back);
  console.log(`longest stall while the host moved: ${worst} ms`);
  assert.ok(worst < 1000 * timeScale, `the picture stood still for ${worst} ms`);
  assert.equal(await page.evaluate(() => window.tessaranViewer.state), 'connected');
  hostNode = other;
});

test('the bus goes and comes back: the node says so, then a new viewer pairs again', async () => {
  await ask('stop-bus');
  await until('/healthz to report the bus away', async () => {
    const h = await healthz(hostNode);
    return h.status === 503 && h.text.includes('bus: non raggiungibile');
  }, 15000, 200);
  await ask('start-bus');
  await until('/healthz to report the bus back', async () => (await healthz(hostNode)).status === 200, 30000, 200);

  const second = await viewer();
  // The newcomer is admitted with the PIN and takes over the session.
  await waitVideo(second, 40000);
  await second.context().close();
});
