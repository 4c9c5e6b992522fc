// Headless Chromium as the viewer, for what the person sees and can rely on (run by run.sh
// inside a loopback-only network namespace): no PIN sent that nobody typed and a lock that
// counts down, the clipboard on a plain http page, a toolbar that never covers the picture, a
// phone's keyboard, and a relay named by a link used only once accepted.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import { after, before, test } from 'node:test';
import {
  bannerText, env, killOwnHosts, launchBrowser, limit, newContext, openViewer, serverUp,
  startOwnHost, stopOwnHost, until, waitVideo,
} from './helpers.mjs';

const port = env('E2E_PORT');
const origin = `http://127.0.0.1:${port}`;
const pin = env('E2E_PIN');
const code = '123-456-789';
const shots = process.env.E2E_SCREENSHOT_DIR;
// This machine's own name, mapped to loopback: a page from it is not a secure context.
const lanName = os.hostname().toLowerCase();

// For the README's pictures: a desktop with something on it, not an empty black screen.
function dressScreen() {
  execFileSync('xsetroot', ['-solid', '#2f5f8f']);
  return spawn('xterm', ['-geometry', '72x18+90+80', '-e', 'sh', '-c',
    'echo $ ls -l /usr/share; ls -l /usr/share | head -14; exec sleep 600'], { stdio: 'ignore' });
}

let browser;
let desk;
before(async () => {
  if (shots) desk = dressScreen();
  browser = await launchBrowser({
    resolverRules: `MAP ${lanName} 127.0.0.1, MAP foreign.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
  });
});
after(async () => {
  desk?.kill();
  killOwnHosts();
  await browser?.close();
});

const xclipOut = () => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
  } catch {
    return '';
  }
};
const xclipIn = (text) => execFileSync('xclip', ['-selection', 'clipboard', '-i'],
  { input: text, stdio: ['pipe', 'ignore', 'ignore'], timeout: 5000 });
const formError = (page) => page.evaluate(() => {
  const e = document.getElementById('form-error');
  return e.hidden ? '' : e.textContent;
});
const rect = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el || el.hidden || !el.getClientRects().length) return null;
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}, sel);

test('a reconnect never sends a PIN nobody typed, and a lock counts down with "Connetti" off', async () => {
  const ownPort = 8793;
  const own = `http://127.0.0.1:${ownPort}`;
  let host = startOwnHost(ownPort, '444555666');
  await serverUp(own);
  const ctx = await newContext(browser, own);
  const page = await openViewer(ctx, own, '444555666');
  await waitVideo(page);

  // The host comes back with a PIN: the viewer asks for it instead of guessing an empty one.
  await stopOwnHost(host);
  host = startOwnHost(ownPort, '444555666', { args: ['-pin', '2468'] });
  await page.waitForFunction(() => !document.getElementById('connect-view').hidden, null, limit(60000));
  assert.match(await formError(page), /Questo host richiede un PIN/);
  assert.equal(await page.isVisible('#pin'), true);
  assert.doesNotMatch(fs.readFileSync(host.logFile, 'utf8'), /PIN errato/);

  // Wrong PINs until the host locks; the form then counts down and keeps "Connetti" off.
  let text = '';
  for (let i = 0; i < 8 && !/Potrai riprovare tra/.test(text); i++) {
    await page.fill('#pin', '0000');
    await page.click('#connect');
    await page.waitForFunction(() => !document.getElementById('connect-view').hidden &&
      !document.getElementById('connect').disabled || /Potrai riprovare/.test(
      document.getElementById('form-error').textContent), null, limit(20000));
    text = await formError(page);
    assert.match(text, /PIN non corretto\.|Potrai riprovare tra \d+ s/);
  }
  assert.match(text, /^Troppi tentativi con un PIN sbagliato\. Potrai riprovare tra \d+ s\.$/);
  assert.equal(await page.isDisabled('#connect'), true);
  const first = Number(/tra (\d+) s/.exec(text)[1]);
  if (shots) await page.screenshot({ path: `${shots}/viewer-locked.png` });
  await page.waitForFunction((n) => {
    const m = /tra (\d+) s/.exec(document.getElementById('form-error').textContent);
    return m && Number(m[1]) < n;
  }, first, limit(5000));
  assert.equal(await page.isDisabled('#connect'), true);
  await page.waitForFunction(() => !document.getElementById('connect').disabled, null,
    limit((first + 2) * 1000));
  assert.equal(await formError(page), 'Ora puoi riprovare.');
  await page.fill('#pin', '2468');
  await page.click('#connect');
  await waitVideo(page, 40000);
  await ctx.close();
  await stopOwnHost(host);
});

test('on a plain http page: the PIN proof without WebCrypto, one click copies the host\'s text here, Ctrl+V on the picture pastes it there', async () => {
  const lan = `http://${lanName}:${port}`;
  const ctx = await newContext(browser, lan);
  const page = await openViewer(ctx, lan, code, pin);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  await waitVideo(page);
  // The PIN proof where the page has no WebCrypto: the same HMAC as Node's, over the
  // fingerprint that the page's offers carry.
  const proof = await page.evaluate(async () => {
    const m = await import('/authproof.js');
    const s = await import('/session.js');
    const cert = await s.viewerCertificate();
    const fingerprint = m.certificateFingerprint(cert);
    const pc = new RTCPeerConnection({ certificates: [cert] });
    pc.createDataChannel('x');
    const offer = await pc.createOffer();
    pc.close();
    return {
      subtle: !!globalThis.crypto?.subtle,
      fingerprint,
      sdp: /a=fingerprint:(.*)/.exec(offer.sdp)[1].trim(),
      proof: await m.pinProof('pïn 4321', 'bm9uY2U=', fingerprint),
    };
  });
  assert.equal(proof.subtle, false);
  assert.match(proof.fingerprint, /^sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  assert.equal(proof.sdp.toLowerCase(), proof.fingerprint.toLowerCase());
  assert.equal(proof.proof, createHmac('sha256', 'pïn 4321')
    .update(`tessaran-auth-v1\nbm9uY2U=\n${proof.fingerprint}`).digest('base64'));

  // No paste button here, and the dialog says why in one line.
  assert.equal(await page.isVisible('#paste'), false);
  await page.click('#clipboard');
  assert.match(await page.textContent('#clipboard-why'), /non è\s+https/);
  assert.equal(await page.isVisible('#remote-clipboard-copy'), true);
  await page.click('#clipboard-dialog button[value="cancel"]');

  // A copy on the host: one click puts it on this device.
  const fromHost = 'dal PC remoto: però €';
  xclipIn(fromHost);
  await page.waitForFunction(() => !document.getElementById('notice-action').hidden, null, limit(15000));
  assert.equal(await page.textContent('#notice-action'), 'Copia su questo dispositivo');
  await page.click('#notice-action');
  await page.waitForFunction(() => /Copiato negli appunti di questo dispositivo/.test(
    document.getElementById('notice-text').textContent));

  // The host's clipboard changes; Ctrl+V on the picture brings this device's text back there.
  xclipIn('altro');
  await page.waitForFunction(() => document.getElementById('remote-clipboard').value === 'altro', null, limit(15000));
  await page.click('#screen');
  await page.keyboard.press('Control+KeyV');
  await until('the pasted text on the host', () => xclipOut() === fromHost, 15000, 200);
  await page.waitForFunction(() => /Incollato sul PC remoto/.test(document.getElementById('notice-text').textContent));
  await ctx.close();
});

test('the toolbar never covers the picture: a strip or a handle, the top edge, Ctrl+Alt+Q, folded in full screen', async () => {
  const ctx = await newContext(browser, origin);
  const page = await openViewer(ctx, origin, code, pin);
  await waitVideo(page);
  const bar = await rect(page, '#toolbar');
  let video = await rect(page, '#screen');
  assert.ok(bar && video.top >= bar.bottom - 0.5, `toolbar ${JSON.stringify(bar)} over video ${JSON.stringify(video)}`);
  assert.equal(video.width, 1000);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('screen')).objectFit), 'contain');

  if (shots) {
    await page.click('#stats-toggle');
    await page.waitForFunction(() => document.getElementById('stats-list').children.length > 0);
    await page.screenshot({ path: `${shots}/viewer-desktop-stats.png` });
    await page.click('#stats-toggle');
  }

  // Folded: the picture has the whole page, the handle is small.
  await page.click('#toolbar-fold');
  assert.equal(await rect(page, '#toolbar'), null);
  video = await rect(page, '#screen');
  assert.deepEqual([video.top, video.width, video.height], [0, 1000, 700]);
  const handle = await rect(page, '#toolbar-handle');
  assert.ok(handle.height <= 24 && handle.width <= 80, JSON.stringify(handle));
  if (shots) await page.screenshot({ path: `${shots}/viewer-desktop-folded.png` });

  // Back by the top edge, folded again below; back by Ctrl+Alt+Q; back by the handle.
  await page.mouse.move(500, 300);
  await page.mouse.move(500, 1);
  await page.waitForFunction(() => !document.getElementById('toolbar').hidden);
  await page.mouse.move(500, 400);
  await page.waitForFunction(() => document.getElementById('toolbar').hidden);
  await page.click('#screen');
  await page.keyboard.press('Control+Alt+KeyQ');
  await page.waitForFunction(() => !document.getElementById('toolbar').hidden);
  await page.click('#toolbar-fold');
  await page.click('#toolbar-handle');
  assert.notEqual(await rect(page, '#toolbar'), null);

  // Full screen starts folded.
  await page.click('#fullscreen');
  await page.waitForFunction(() => !!document.fullscreenElement);
  await page.waitForFunction(() => document.getElementById('toolbar').hidden &&
    !document.getElementById('toolbar-handle').hidden);
  await page.evaluate(() => document.exitFullscreen());
  await page.waitForFunction(() => !document.getElementById('toolbar').hidden);

  // Ending the session takes a confirmation.
  await page.click('#disconnect');
  assert.equal(await page.isVisible('#session-view'), true);
  assert.equal(await page.textContent('#disconnect'), 'Conferma: termina');
  await page.click('#disconnect');
  await page.waitForFunction(() => !document.getElementById('connect-view').hidden);
  await ctx.close();
});

test('a phone: a hint in portrait, controls aside in landscape, modifiers, F-keys and Ctrl+Alt+Canc', async () => {
  const ctx = await newContext(browser, origin, {
    viewport: { width: 412, height: 915 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1,
  });
  const page = await openViewer(ctx, origin, code, pin);
  await waitVideo(page);
  assert.equal(await page.isVisible('#rotate-hint'), true);

  await page.setViewportSize({ width: 915, height: 412 });
  await page.waitForFunction(() => document.getElementById('rotate-hint').hidden);
  // The menu button sits in the margin the picture leaves on the right; no badge over it.
  const picture = await page.evaluate(() => {
    const v = document.getElementById('screen');
    const r = v.getBoundingClientRect();
    const w = Math.min(r.width, r.height * v.videoWidth / v.videoHeight);
    return { left: r.left + (r.width - w) / 2, right: r.left + (r.width + w) / 2 };
  });
  const toggle = await rect(page, '#toolbar-toggle');
  assert.ok(toggle.left >= picture.right - 1, `menu ${JSON.stringify(toggle)} over picture ${JSON.stringify(picture)}`);
  assert.equal(await page.isVisible('#conn-state'), false);

  // What the on-screen keyboard sends, as the session sends it.
  await page.evaluate(() => {
    const s = window.tessaranViewer.session;
    const orig = s.sendControl.bind(s);
    window.sentKeys = [];
    s.sendControl = (m) => {
      if (m.type.startsWith('key_')) window.sentKeys.push(`${m.type === 'key_down' ? '+' : '-'}${m.code}`);
      return orig(m);
    };
  });
  await page.tap('#toolbar-toggle');
  await page.tap('#keyboard-toggle');
  const keyButton = (label) => page.locator('#keyboard-panel button', { hasText: new RegExp(`^${label}$`) });
  await keyButton('F1–F12').tap();
  assert.equal(await page.locator('#function-keys button:visible').count(), 12);
  await keyButton('Alt').tap();
  await keyButton('F4').tap();
  await keyButton('Ctrl').tap();
  await page.fill('#keyboard-text', 'c');
  await page.tap('#keyboard-send');
  await keyButton('Ctrl\\+Alt\\+Canc').tap();
  assert.match(await page.textContent('#keyboard-note'), /Premuto Ctrl\+Alt\+Canc/);
  assert.deepEqual(await page.evaluate(() => window.sentKeys), [
    '+AltLeft', '+F4', '-F4', '-AltLeft',
    '+ControlLeft', '+KeyC', '-KeyC', '-ControlLeft',
    '+ControlLeft', '+AltLeft', '+Delete', '-Delete', '-AltLeft', '-ControlLeft',
  ]);
  // Nothing typed: said, not sent.
  await page.tap('#keyboard-send');
  assert.match(await page.textContent('#keyboard-note'), /Niente da inviare/);
  if (shots) await page.screenshot({ path: `${shots}/viewer-phone-landscape-keyboard.png` });
  await ctx.close();
});

test('a relay named by a link is shown and used only once accepted', async () => {
  // A server that only counts who comes.
  let arrivals = 0;
  const server = net.createServer((s) => {
    arrivals++;
    s.destroy();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const foreign = `ws://foreign.test:${server.address().port}/ws`;
  try {
    const ctx = await newContext(browser, origin);
    const page = await ctx.newPage();
    await page.goto(`${origin}/?signaling=${encodeURIComponent(foreign)}`);
    assert.equal(await page.isVisible('#foreign-relay'), true);
    assert.equal(await page.textContent('#foreign-url'), foreign);
    // Not accepted: the page's own relay, and the video comes.
    await page.waitForFunction(() => document.getElementById('host-info').textContent !== '');
    await page.fill('#code', code);
    await page.fill('#pin', pin);
    await page.click('#connect');
    await waitVideo(page);
    assert.equal(arrivals, 0);
    // Accepted: that relay is the one asked.
    await page.click('#disconnect');
    await page.click('#disconnect');
    await page.click('#foreign-accept');
    await page.click('#connect');
    await until('the foreign relay to be asked', () => arrivals > 0);
    assert.notEqual(await bannerText(page), null);
    await ctx.close();
  } finally {
    server.close();
  }
});
