// Headless Chromium as the viewer when things go wrong (run by run.sh inside a loopback-only
// network namespace): a code with no host, an offer that never completes, a host that restarts
// and another device taking the session over. The restart uses a second host of this test's
// own, on another port; a host that never answers is a plain protocol client in a page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  bannerText, env, framesDecoded, killOwnHosts, launchBrowser, limit, newContext as contextFor,
  openViewer as open, serverUp, sleep, startOwnHost as startHost, stopOwnHost, timeScale, waitVideo,
} from './helpers.mjs';

const origin = `http://127.0.0.1:${env('E2E_PORT')}`;
const work = env('E2E_WORK');
const shots = process.env.E2E_SCREENSHOT_DIR;
// A second address on loopback stands for the host's LAN address: a page from it is not a
// secure context.
const lanAddress = '10.213.0.1';

let browser;
before(async () => {
  browser = await launchBrowser({
    resolverRules: `MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${lanAddress}`,
  });
});
after(async () => {
  killOwnHosts();
  await browser?.close();
});

const newContext = (pageOrigin = origin) => contextFor(browser, pageOrigin);
const openViewer = (ctx, code, pageOrigin = origin, pin = env('E2E_PIN')) => open(ctx, pageOrigin, code, pin);
const startOwnHost = (port, code, extraEnv = {}) => startHost(port, code, { extraEnv });

// A client of the protocol in a page of its own, playing the host for a code: it admits the
// viewer and then never answers its offer.
async function silentHost(ctx, code) {
  const page = await ctx.newPage();
  await page.goto(`${origin}/`);
  await page.evaluate((c) => new Promise((resolve, reject) => {
    window.hostSaw = [];
    const ws = new WebSocket(`ws://${location.host}/ws?code=${c}&role=host`);
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      window.hostSaw.push(m.type);
      if (m.type === 'auth') {
        ws.send(JSON.stringify({ type: 'auth_ok', hostName: 'muto', width: 640, height: 480, encoder: 'x264', fps: 30 }));
      }
    };
    ws.onopen = resolve;
    ws.onerror = reject;
  }), code);
  return page;
}

test('a code with no host is said at once, retried with a countdown, and taken up when the host comes', async () => {
  const ctx = await newContext();
  const page = await openViewer(ctx, '987654321');
  await page.waitForFunction(() => window.tessaranViewer.state === 'offline', null, limit(5000));
  const text = await bannerText(page);
  assert.match(text, /Nessun host in linea con il Codice host 987-654-321/);
  assert.match(text, /Nuovo tentativo tra \d+ s/);
  assert.equal(await page.isVisible('#banner-retry'), true);
  assert.equal(await page.textContent('#conn-state'), 'Host non in linea');
  // Nothing of the session to use yet, but a way back to the code.
  assert.equal(await page.isVisible('#toolbar-items'), false);
  assert.equal(await page.isVisible('#banner-change'), true);
  if (shots) await page.screenshot({ path: `${shots}/viewer-offline.png` });

  // A host for that code arrives: the viewer goes on by itself and presents itself.
  const host = await silentHost(ctx, '987654321');
  await host.waitForFunction(() => window.hostSaw.includes('auth'), null, limit(40000));
  await host.waitForFunction(() => window.hostSaw.includes('offer'), null, limit(10000));
  await page.waitForFunction(() => document.getElementById('session-error').hidden);
  await ctx.close();
});

test('an offer that never completes is given up after about 15 s with a hint', async () => {
  const ctx = await newContext();
  const host = await silentHost(ctx, '555666777');
  const page = await openViewer(ctx, '555-666-777');
  await host.waitForFunction(() => window.hostSaw.includes('offer'), null, limit(10000));
  const t0 = Date.now();
  await page.waitForFunction(() => window.tessaranViewer.state === 'timeout', null, limit(40000));
  const waited = Date.now() - t0;
  assert.ok(waited > 10000, `gave up after ${waited} ms`);
  const text = await bannerText(page);
  assert.match(text, /non si è stabilita entro 15 secondi/);
  assert.match(text, /firewall/);
  assert.doesNotMatch(text, /segnalazione/);
  // The message can be closed.
  await page.click('#banner-close');
  assert.equal(await page.isVisible('#session-error'), false);
  await ctx.close();
});

test('the viewer reconnects by itself after the host restarts, and says when another device takes over', async () => {
  const port = 8791;
  const own = `http://127.0.0.1:${port}`;
  let host = startOwnHost(port, '222333444');
  await serverUp(own);
  const ctx = await newContext(own);
  const page = await openViewer(ctx, '222333444', own);
  await waitVideo(page);

  await stopOwnHost(host);
  await page.waitForFunction(() => window.tessaranViewer.state === 'reconnecting', null, limit(15000));
  // What would send something cannot be used meanwhile.
  for (const sel of ['#quality', '#cad', '#keyboard-send']) assert.equal(await page.isDisabled(sel), true, sel);
  const text = await bannerText(page);
  assert.match(text, /Nuovo tentativo tra \d+ s/);
  assert.doesNotMatch(text, /segnalazione/);
  if (shots) await page.screenshot({ path: `${shots}/viewer-reconnecting.png` });
  // Down for a few tries, until the wait has grown to 4 s; then back.
  await page.waitForFunction(() => {
    const m = /Nuovo tentativo tra (\d+) s/.exec(document.getElementById('session-error').textContent);
    return m && Number(m[1]) >= 4;
  }, null, limit(30000));
  host = startOwnHost(port, '222333444');
  await waitVideo(page, 60000);
  assert.equal(await bannerText(page), '');
  await page.waitForFunction(() => !document.getElementById('cad').disabled);

  // Another device takes the session: this one says so and does not fight back.
  const ctx2 = await newContext(own);
  const other = await openViewer(ctx2, '222333444', own);
  await waitVideo(other);
  await page.waitForFunction(() => window.tessaranViewer.state === 'replaced', null, limit(15000));
  assert.match(await bannerText(page), /Un altro dispositivo ha preso il controllo di questa sessione/);
  assert.equal(await page.textContent('#banner-retry'), 'Riconnetti questo dispositivo');
  // It stays put while the other one gets three seconds' worth of video at 30 fps.
  await waitVideo(other, 30000, (await framesDecoded(other)) + 90);
  assert.equal(await page.evaluate(() => window.tessaranViewer.state), 'replaced');
  assert.equal(await other.evaluate(() => window.tessaranViewer.state), 'connected');
  await ctx2.close();
  await ctx.close();
  await stopOwnHost(host);
});

test('a host that cannot capture its screen tells the viewer why, and what to do', async () => {
  // An FFmpeg that fails every capture the way a missing display does, while the flag file is
  // there; then the real one.
  const bin = `${work}/broken-ffmpeg`;
  const flag = `${bin}/broken`;
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(flag, '');
  const real = execFileSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(`${bin}/ffmpeg`, `#!/bin/sh\nif [ -e '${flag}' ]; then\n` +
    '  echo "Cannot open display :99, error 1." >&2\n  exit 1\nfi\n' +
    `exec '${real}' "$@"\n`, { mode: 0o755 });
  const port = 8792;
  const own = `http://127.0.0.1:${port}`;
  const host = startOwnHost(port, '333444555', { PATH: `${bin}:${process.env.PATH}` });
  await serverUp(own);
  const ctx = await newContext(own);
  const page = await openViewer(ctx, '333444555', own);
  await page.waitForFunction(() => window.tessaranViewer.state === 'capture_error', null, limit(30000));
  const text = await bannerText(page);
  assert.match(text, /Nessun video dal PC remoto\. Nessuno schermo da catturare sul PC host/);
  assert.equal(await page.isVisible('#banner-retry'), true);
  assert.equal(await page.textContent('#conn-state'), 'Nessun video');
  if (shots) await page.screenshot({ path: `${shots}/viewer-capture-error.png` });

  // The screen is back: a quality change starts a new capture, and the message goes.
  fs.rmSync(flag);
  await page.selectOption('#quality', 'light');
  await waitVideo(page);
  await page.waitForFunction(() => document.getElementById('session-error').hidden);
  assert.equal(await page.textContent('#conn-state'), 'Connesso');
  await ctx.close();
  await stopOwnHost(host);
});

test('from a LAN address over plain http: no paste button, a line why, and the Appunti dialog still works', async () => {
  try {
    execFileSync('ip', ['addr', 'add', `${lanAddress}/32`, 'dev', 'lo'], { stdio: 'ignore' });
  } catch {
    // already there
  }
  const lan = `http://${lanAddress}:${env('E2E_PORT')}`;
  const ctx = await newContext(lan);
  const page = await openViewer(ctx, '123-456-789', lan);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  assert.equal(await page.isVisible('#paste'), false);
  await waitVideo(page);
  await page.click('#clipboard');
  assert.equal(await page.isVisible('#clipboard-why'), true);
  await page.fill('#clipboard-text', 'dal dialogo: così');
  await page.click('#clipboard-send');
  await page.waitForFunction(() => /Testo messo negli appunti del PC remoto/.test(
    document.getElementById('notice-text').textContent));
  const end = Date.now() + 15000 * timeScale;
  let got = '';
  while (got !== 'dal dialogo: così' && Date.now() < end) {
    await sleep(200);
    try {
      got = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
    } catch {
      got = '';
    }
  }
  assert.equal(got, 'dal dialogo: così');
  await ctx.close();
});
