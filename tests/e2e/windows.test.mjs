// Headless Chromium against the packaged Windows host under Wine (started by
// tests/windows/run-e2e.sh inside a loopback-only network namespace): PIN admission, the known
// picture on Wine's desktop decoded in the browser (GDI capture by the package's own FFmpeg),
// health reports, the input records the host hands to Windows as a low-level hook sees
// them, the Windows clipboard, a session closed by the page, and the host stopped with Ctrl+C.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  env, inboundVideo, launchBrowser, newContext as contextFor, timeScale, until as waitUntil,
} from './helpers.mjs';

const hostPid = Number(env('E2E_HOST_PID'));
const origin = `http://127.0.0.1:${env('E2E_PORT')}`;
const pin = env('E2E_PIN');
const hostLog = env('E2E_HOST_LOG');
const hookLog = env('E2E_HOOK_LOG');
const winePrefix = env('WINEPREFIX');

// The waits of this file allow 30 s by default.
const until = (what, fn, timeoutMs = 30000, stepMs = 100) => waitUntil(what, fn, timeoutMs, stepMs);

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
const logText = () => readText(hostLog);

// Linux processes of this Wine prefix named name (Wine names a program's process after its .exe).
function wineProcesses(name) {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== name) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (environ.includes(`WINEPREFIX=${winePrefix}`)) out.push(Number(pid));
    } catch {
      // the process has ended meanwhile
    }
  }
  return out;
}

// Alive and not yet reaped by its parent.
function hostRunning() {
  try {
    const stat = fs.readFileSync(`/proc/${hostPid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// The Windows clipboard's text, read by a Windows program in the same Wine desktop.
function windowsClipboard() {
  return new Promise((resolve) => {
    execFile(env('E2E_WINE'), [env('E2E_CLIPBOARD_EXE')],
      { encoding: 'utf8', timeout: 30000 * timeScale },
      (err, stdout) => resolve(err ? null : stdout));
  });
}

// What the low-level hooks saw, from line from on.
function hookEvents(from = 0) {
  return readText(hookLog).split('\n').slice(from).filter((l) => /^(mouse|key) /.test(l))
    .map((l) => {
      const [kind, message, a, b, flags, extra] = l.split(' ');
      const hex = (s) => parseInt(s, 16);
      return kind === 'mouse'
        ? { kind, message: hex(message), x: Number(a), y: Number(b), flags: hex(flags), extra }
        : { kind, message: hex(message), vk: hex(a), scan: hex(b), flags: hex(flags), extra };
    });
}
const hookLines = () => readText(hookLog).split('\n').length - 1;

let browser;

before(async () => {
  // The browser keeps to itself: no display, so it cannot touch Wine's desktop.
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function newContext() {
  const ctx = await contextFor(browser, origin, {}, { media: true });
  // Every message the host sends on a data channel, from the first one on.
  await ctx.addInitScript(() => {
    window.channelMessages = [];
    const create = RTCPeerConnection.prototype.createDataChannel;
    RTCPeerConnection.prototype.createDataChannel = function (...args) {
      const ch = create.apply(this, args);
      ch.addEventListener('message', (e) => {
        try {
          window.channelMessages.push(JSON.parse(e.data));
        } catch {
          // not JSON: not a message this test looks at
        }
      });
      return ch;
    };
  });
  return ctx;
}

// Opens the viewer and signs in with the code and pinText.
async function openViewer(ctx, pinText) {
  const page = await ctx.newPage();
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => !document.getElementById('pin-row').hidden);
  await page.fill('#code', '123456789');
  await page.fill('#pin', pinText);
  await page.click('#connect');
  return page;
}

// Waits for the session, its control channel and decoded video; keeps every message the host
// sends on the control channel in window.hostMessages.
async function waitConnected(page) {
  await page.waitForFunction(() => {
    const s = window.tessaranViewer.session;
    return window.tessaranViewer.state === 'connected' && s?.control?.readyState === 'open';
  }, null, { timeout: 60000 * timeScale });
  await page.evaluate(() => {
    window.hostMessages = [];
    window.tessaranViewer.session.control.addEventListener('message', (e) => {
      window.hostMessages.push(JSON.parse(e.data));
    });
  });
  return until('decoded frames of a known size', async () => {
    const s = await inboundVideo(page);
    return s && s.framesDecoded > 10 && s.frameWidth > 0 ? s : null;
  }, 60000);
}

// The colour of the decoded picture at each point (fractions of its size), as [r, g, b].
async function coloursAt(page, points) {
  return page.evaluate((pts) => {
    const v = document.getElementById('screen');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    return pts.map(([x, y]) => Array.from(
      g.getImageData(Math.floor(x * c.width), Math.floor(y * c.height), 1, 1).data.slice(0, 3)));
  }, points);
}

async function sendControl(page, ...msgs) {
  await page.evaluate((list) => {
    const ch = window.tessaranViewer.session.control;
    for (const m of list) ch.send(JSON.stringify(m));
  }, msgs);
}

// Windows' own values of the low-level hook records.
const WM_MOUSEMOVE = 0x200;
const WM_KEYDOWN = 0x100;
const WM_KEYUP = 0x101;
const LLMHF_INJECTED = 0x01;
const LLKHF_EXTENDED = 0x01;
const LLKHF_INJECTED = 0x10;
const LLKHF_UP = 0x80;

test('the packaged host under Wine streams to the viewer and takes its input', async () => {
  const ctx = await newContext();

  // A wrong PIN is refused, the right one admitted.
  const page = await openViewer(ctx, '0000');
  await page.waitForFunction(() => {
    const e = document.getElementById('form-error');
    return !e.hidden && e.textContent.includes('PIN non corretto');
  }, null, { timeout: 60000 * timeScale });
  assert.match(logText(), /Tentativo di connessione rifiutato: PIN errato/);
  await page.fill('#pin', pin);
  await page.click('#connect');
  const video = await waitConnected(page);
  const { width: w, height: h } = await page.evaluate(
    async () => (await fetch('/api/info')).json());
  assert.ok(w > 0 && h > 0, `screen size ${w}x${h}`);
  assert.equal(video.frameWidth, w);
  assert.equal(video.frameHeight, h);

  // Desktop Duplication does not start under Wine and no GPU encoder answered its probe: the
  // package's FFmpeg captures through GDI and encodes with x264, and the viewer is told so.
  assert.match(logText(), /Desktop Duplication non disponibile: cattura GDI \(gdigrab\)/);
  const stream = await until('the stream description', () => page.evaluate(
    () => window.channelMessages.find((m) => m.type === 'stream')), 20000);
  assert.equal(stream.encoder, 'x264');
  assert.equal(stream.source, 'gdigrab');
  // The capture, and its standby encoder once that has started (2 s after the first picture).
  assert.ok([1, 2].includes(wineProcesses('ffmpeg.exe').length));

  // The picture on Wine's desktop, read back from the decoded video: red, green / blue, white.
  const want = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
  const points = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
  const near = (got) => got.every((c, i) => c.every((v, k) => Math.abs(v - want[i][k]) <= 48));
  const colours = await until('the four quarters of the known picture',
    async () => {
      const got = await coloursAt(page, points);
      return near(got) ? got : null;
    }, 20000);
  assert.ok(near(colours), JSON.stringify(colours));

  // A health report comes on the control channel, besides what the host streams.
  const messages = await until('a health report', () => page.evaluate(() => {
    const list = window.hostMessages;
    return list.some((m) => m.type === 'health') ? list : null;
  }), 20000);
  const report = messages.find((m) => m.type === 'health');
  assert.ok(['ok', 'warn', 'critical'].includes(report.status), JSON.stringify(report));

  // Pointer moves: absolute records that Windows maps onto the screen. The points are chosen so
  // that the mapping from 0..65535 has no rounding to argue about.
  let from = hookLines();
  await sendControl(page, { type: 'mouse_move', x: 0.25, y: 0.5 },
    { type: 'mouse_move', x: 0.5, y: 0.25 });
  const at = (v, size) => Math.floor((Math.round(v * 65535) * size) / 65536);
  const moves = await until('two pointer moves in the hook', () => {
    const m = hookEvents(from).filter((e) => e.kind === 'mouse' && e.message === WM_MOUSEMOVE);
    return m.length >= 2 ? m : null;
  }, 20000);
  assert.deepEqual(moves.slice(0, 2).map((e) => [e.x, e.y]),
    [[at(0.25, w), at(0.5, h)], [at(0.5, w), at(0.25, h)]]);
  for (const e of moves) assert.equal(e.flags & LLMHF_INJECTED, LLMHF_INJECTED, 'injected');

  // Keys by their place: the scan code, the extended flag for the right-hand Ctrl, and the up
  // flag. Wine hands scan-code input to the hook as it is (virtual key 0); only Windows shows
  // the virtual key its keyboard layout gives (0x41 for KeyA, VK_RCONTROL for ControlRight)
  // and the characters the keys type.
  from = hookLines();
  await sendControl(page, { type: 'key_down', code: 'KeyA' }, { type: 'key_up', code: 'KeyA' },
    { type: 'key_down', code: 'ControlRight' }, { type: 'key_up', code: 'ControlRight' });
  const keys = await until('four key records in the hook', () => {
    const k = hookEvents(from).filter((e) => e.kind === 'key');
    return k.length >= 4 ? k : null;
  }, 20000);
  assert.deepEqual(keys.slice(0, 4).map((e) => ({
    message: e.message, scan: e.scan, flags: e.flags & (LLKHF_EXTENDED | LLKHF_INJECTED | LLKHF_UP),
  })), [
    { message: WM_KEYDOWN, scan: 0x1e, flags: LLKHF_INJECTED },
    { message: WM_KEYUP, scan: 0x1e, flags: LLKHF_INJECTED | LLKHF_UP },
    { message: WM_KEYDOWN, scan: 0x1d, flags: LLKHF_EXTENDED | LLKHF_INJECTED },
    { message: WM_KEYUP, scan: 0x1d, flags: LLKHF_EXTENDED | LLKHF_INJECTED | LLKHF_UP },
  ]);

  // The clipboard, read back through the Windows clipboard: accented letters, the euro sign and
  // a character outside the Basic Multilingual Plane (a surrogate pair in UTF-16).
  const text = 'Già fatto: 10 € per l\'ùltimo caffè ☕ 😀';
  await sendControl(page, { type: 'clipboard_set', text });
  await until('the text on the Windows clipboard', async () => (await windowsClipboard()) === text,
    30000, 200);

  // The page closes the session: the host says so and its FFmpeg is gone.
  await page.close();
  await until('the host to log the end', () => /Sessione remota chiusa dal viewer/.test(logText()));
  await until('no ffmpeg.exe', () => wineProcesses('ffmpeg.exe').length === 0, 20000);
  await ctx.close();
});

test('Ctrl+C during a session ends the host and its FFmpeg', async () => {
  const ctx = await newContext();
  const page = await openViewer(ctx, pin);
  await waitConnected(page);
  // The capture (its standby may run beside it): all of them end with the host.
  await until('an ffmpeg.exe', () => wineProcesses('ffmpeg.exe').length >= 1, 20000);
  // Wine turns SIGINT into the console's Ctrl+C event; run-e2e.sh checks the exit status.
  process.kill(hostPid, 'SIGINT');
  await until('the host to end', () => !hostRunning(), 30000);
  assert.deepEqual(wineProcesses('ffmpeg.exe'), []);
  await ctx.close();
});
