// Headless Chromium drives the host's pointer, keyboard and clipboard (run by run.sh inside a
// loopback-only network namespace, with the host on an Xvfb of its own): control messages sent
// by the viewer, the viewer page's own mouse and keyboard handling, and what is left held down
// when a viewer goes away.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  env, launchBrowserServer, limit, newContext as helperContext, openViewer, timeScale, until,
} from './helpers.mjs';

const origin = `http://127.0.0.1:${env('E2E_PORT')}`;
const pin = env('E2E_PIN');
const screen = { width: Number(env('E2E_WIDTH')), height: Number(env('E2E_HEIGHT')) };
const hostLog = env('E2E_HOST_LOG');
const work = env('E2E_WORK');
const x11State = env('E2E_X11_STATE');
const viewport = { width: 1000, height: 700 };

const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', timeout: 5000 });

// The X server's view: pointer position, held keycodes and held buttons.
function xState() {
  return JSON.parse(x(x11State, []));
}
function pointer() {
  const s = xState();
  return { x: s.x, y: s.y };
}
// Starts collecting the next count button presses on a window that covers the screen; the
// buttons promise gives their X button numbers once they came (or after 10 s).
async function watchButtons(count) {
  const child = spawn(x11State, ['buttons', String(count), String(Math.round(10000 * timeScale))],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', () => {
      try {
        resolve(JSON.parse(out.slice(out.indexOf('{'))).buttons);
      } catch (e) {
        reject(new Error(`x11_state buttons: ${out}`));
      }
    });
  });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.startsWith('ready\n')) resolve();
    });
    child.on('exit', () => reject(new Error(`x11_state buttons: ${out}`)));
  });
  return { buttons: done };
}

function hostClipboard() {
  try {
    return x('xclip', ['-o', '-selection', 'clipboard']);
  } catch {
    return null;
  }
}

// A terminal that writes what is typed into it to a file, placed left of the middle of the screen.
let terminal = null;
// With pasteKey, Ctrl+V pastes the clipboard into it (as Windows programs do).
function startTerminal(name, { pasteKey = false } = {}) {
  const file = `${work}/${name}.txt`;
  const title = `e2e-${name}`;
  const paste = pasteKey
    ? ['-u8', '-xrm', 'XTerm*VT100.translations: #override Ctrl <Key>v: insert-selection(CLIPBOARD)']
    : [];
  const child = spawn('xterm', [...paste, '-title', title, '-geometry', '60x10+40+200', '-e', 'sh',
    '-c', 'stty -echo; cat > "$0"', file],
  { stdio: 'ignore', env: pasteKey ? { ...process.env, LC_ALL: 'C.UTF-8' } : process.env });
  terminal = child;
  const id = until('the terminal window', () => {
    try {
      return x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).trim().split('\n')[0];
    } catch {
      return null;
    }
  });
  return id.then((win) => {
    const g = Object.fromEntries(x('xdotool', ['getwindowgeometry', '--shell', win]).trim()
      .split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    return {
      file,
      child,
      // The middle of the terminal as fractions of the screen.
      center: { x: (g.X + g.WIDTH / 2) / screen.width, y: (g.Y + g.HEIGHT / 2) / screen.height },
      text: () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : ''),
      stop: () => {
        child.kill();
        if (terminal === child) terminal = null;
      },
    };
  });
}

let browserServer;
let browser;

before(async () => {
  ({ server: browserServer, browser } = await launchBrowserServer());
});

after(async () => {
  terminal?.kill();
  await browser?.close();
  await browserServer?.close();
});

// A context whose page may also use the clipboard (and camera and microphone, so that WebRTC
// gathers loopback candidates).
const newContext = (options = { viewport }) => helperContext(browser, origin, options,
  { media: true, permissions: ['clipboard-read', 'clipboard-write'] });

// Opens the viewer, signs in and waits for the control channel and decoded video. Every
// control message the page sends is also kept in window.sentControl.
async function connectedViewer(ctx, { fold = false } = {}) {
  const page = await openViewer(ctx, origin, '123456789', pin, { pinShown: true });
  await page.waitForFunction(() => {
    const s = window.tessaranViewer.session;
    const v = document.getElementById('screen');
    return window.tessaranViewer.state === 'connected' && s?.control?.readyState === 'open' &&
      v.videoWidth > 0;
  }, null, limit(20000));
  // With fold, the toolbar of a desktop is folded, so that the picture has the whole page.
  if (fold) {
    await page.click('#toolbar-fold');
    await page.waitForFunction((h) => document.getElementById('screen').getBoundingClientRect().height === h,
      viewport.height);
  }
  await page.evaluate(() => {
    const s = window.tessaranViewer.session;
    const send = s.sendControl.bind(s);
    window.sentControl = [];
    s.sendControl = (msg) => {
      window.sentControl.push(msg);
      return send(msg);
    };
  });
  return page;
}

// Sends control messages as a client of the protocol, straight on the data channel.
async function sendControl(page, ...msgs) {
  await page.evaluate((list) => {
    const ch = window.tessaranViewer.session.control;
    for (const m of list) ch.send(JSON.stringify(m));
  }, msgs);
}

// Where a fraction of the remote screen is on the page: the picture keeps its aspect ratio
// inside the video element, with bars above and below.
function pagePoint(fx, fy) {
  const scale = Math.min(viewport.width / screen.width, viewport.height / screen.height);
  const w = screen.width * scale;
  const h = screen.height * scale;
  return {
    x: (viewport.width - w) / 2 + fx * w,
    y: (viewport.height - h) / 2 + fy * h,
  };
}

const SHIFT_LEFT = 50; // X keycode of the left Shift key (evdev 42 + 8)

test('control messages move the pointer, type into a terminal and set the clipboard', async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx);
  const term = await startTerminal('protocol');
  try {
    await sendControl(page, { type: 'mouse_move', x: 0.25, y: 0.5 });
    await until('the pointer at a quarter of the width, half the height', () => {
      const p = pointer();
      return p.x === screen.width / 4 && p.y === screen.height / 2;
    });
    // Out of range: the pointer stays on the screen.
    await sendControl(page, { type: 'mouse_move', x: 1.7, y: -0.2 });
    await until('the pointer clamped to the top right corner', () => {
      const p = pointer();
      return p.x === screen.width - 1 && p.y === 0;
    });

    // A click on the terminal gives it the focus; then Shift+A, b, Enter.
    const c = term.center;
    await sendControl(page,
      { type: 'mouse_down', button: 0, x: c.x, y: c.y },
      { type: 'mouse_up', button: 0, x: c.x, y: c.y },
      { type: 'key_down', code: 'ShiftLeft' },
      { type: 'key_down', code: 'KeyA' },
      { type: 'key_up', code: 'KeyA' },
      { type: 'key_up', code: 'ShiftLeft' },
      { type: 'key_down', code: 'KeyB' },
      { type: 'key_up', code: 'KeyB' },
      { type: 'key_down', code: 'NoSuchKey' },
      { type: 'KEY_DOWN', code: 'KeyC' },
      { type: 'key_down', code: 'Enter' },
      { type: 'key_up', code: 'Enter' });
    await until('"Ab" typed into the terminal', () => term.text() === 'Ab\n');
    assert.deepEqual(xState().keys, []);
    assert.equal(xState().buttons, 0);

    // The wheel: a window over the screen sees X's wheel buttons (5 down, 7 right, 4 up),
    // one per notch of 120.
    const wheel = await watchButtons(4);
    await sendControl(page, { type: 'mouse_wheel', deltaX: 120, deltaY: 240 },
      { type: 'mouse_wheel', deltaY: -120 });
    assert.deepEqual(await wheel.buttons, [5, 5, 7, 4]);

    await sendControl(page, { type: 'clipboard_set', text: 'ciao €' });
    await until('the host clipboard to hold "ciao €"', () => hostClipboard() === 'ciao €');
    // The empty text leaves the clipboard as it was.
    await sendControl(page, { type: 'clipboard_set', text: '' }, { type: 'mouse_move', x: 0, y: 0 });
    await until('the pointer at the origin', () => pointer().x === 0);
    assert.equal(hostClipboard(), 'ciao €');
    assert.doesNotMatch(fs.readFileSync(hostLog, 'utf8'), /\[input\] Errore clipboard/);
  } finally {
    term.stop();
    await ctx.close();
  }
});

test("the viewer's own mouse and keyboard reach the host", async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx, { fold: true });
  const term = await startTerminal('viewer');
  try {
    // The picture is letterboxed (bars above and below): positions are fractions of the
    // picture, not of the element.
    let p = pagePoint(0.75, 0.25);
    await page.mouse.move(p.x, p.y);
    await until('the pointer at three quarters of the width, a quarter of the height', () => {
      const q = pointer();
      return Math.abs(q.x - screen.width * 0.75) <= 1 && Math.abs(q.y - screen.height / 4) <= 1;
    });
    // Over the bar above the picture: the top edge of the screen.
    await page.mouse.move(20, 5);
    await until('the pointer on the top edge', () => pointer().y === 0);

    // A click on the terminal, then typing with the page's keyboard.
    p = pagePoint(term.center.x, term.center.y);
    await page.mouse.click(p.x, p.y);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'screen');
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyH');
    await page.keyboard.up('ShiftLeft');
    await page.keyboard.press('KeyI');
    // Tab goes to the host instead of moving the focus off the video.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'screen');
    await page.keyboard.press('Enter');
    await until('"Hi<Tab>" typed into the terminal', () => term.text() === 'Hi\t\n');

    const sent = await page.evaluate(() => window.sentControl);
    const keys = sent.filter((m) => m.type.startsWith('key_')).map((m) => `${m.type} ${m.code}`);
    assert.deepEqual(keys.slice(0, 6), ['key_down ShiftLeft', 'key_down KeyH', 'key_up KeyH',
      'key_up ShiftLeft', 'key_down KeyI', 'key_up KeyI']);
    const down = sent.find((m) => m.type === 'mouse_down');
    assert.equal(down.button, 0);
    assert.ok(Math.abs(down.x - term.center.x) < 0.01 && Math.abs(down.y - term.center.y) < 0.01);

    // Wheel deltas go out as the browser reports them (pixels here).
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(-40, 0);
    await page.waitForFunction(() => window.sentControl.filter((m) => m.type === 'mouse_wheel')
      .length === 2);
    const wheels = (await page.evaluate(() => window.sentControl))
      .filter((m) => m.type === 'mouse_wheel').map((m) => [m.deltaX, m.deltaY]);
    assert.deepEqual(wheels, [[0, 120], [-40, 0]]);

    // A key held while the page loses the focus is released on the host.
    await page.keyboard.down('ShiftLeft');
    await until('Shift held on the host', () => xState().keys.includes(SHIFT_LEFT));
    await page.focus('#toolbar-handle');
    await until('nothing held on the host', () => xState().keys.length === 0);
    await page.keyboard.up('ShiftLeft');
    await page.click('#toolbar-handle');

    // Full screen takes the video and its toolbar, and gives the video the keyboard.
    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'session-view' &&
      document.activeElement?.id === 'screen');
    // The toolbar is folded in full screen.
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => !document.fullscreenElement);

    // Ctrl+Alt+Q gives the keyboard back: the keys pressed for it are released on the host, Q
    // never goes out, and the focus moves to the toolbar.
    await page.mouse.click(...Object.values(pagePoint(0.5, 0.5)));
    await page.keyboard.down('ControlLeft');
    await page.keyboard.down('AltLeft');
    await page.keyboard.press('KeyQ');
    await page.waitForFunction(() => document.activeElement?.id === 'stats-toggle');
    await until('nothing held on the host', () => xState().keys.length === 0);
    await page.keyboard.up('AltLeft');
    await page.keyboard.up('ControlLeft');
    assert.equal((await page.evaluate(() => window.sentControl)).some((m) => m.code === 'KeyQ'), false);
    assert.match(await page.textContent('#notice'), /Tastiera restituita/);

    // Paste to host: the viewer's clipboard becomes the host's.
    await page.evaluate(() => navigator.clipboard.writeText('dal viewer: è così'));
    await page.click('#paste');
    await until('the pasted text on the host', () => hostClipboard() === 'dal viewer: è così');
  } finally {
    term.stop();
    await ctx.close();
  }
});

test("text copied on the host reaches the viewer's clipboard and the Appunti dialog", async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx);
  try {
    // xclip keeps the selection from a child of its own, with no output of ours held open.
    execFileSync('xclip', ['-selection', 'clipboard', '-i'],
      { input: 'dall\'host: però €', stdio: ['pipe', 'ignore', 'ignore'], timeout: 5000 });
    await page.waitForFunction(() => document.getElementById('remote-clipboard').value ===
      'dall\'host: però €', null, { timeout: 15000 * timeScale });
    // The page is a secure one (the host's own address) with the permission: written at once.
    await until('the text in the viewer\'s clipboard', async () =>
      (await page.evaluate(() => navigator.clipboard.readText())) === 'dall\'host: però €');
    await page.click('#clipboard');
    assert.equal(await page.inputValue('#remote-clipboard'), 'dall\'host: però €');
    await page.click('#clipboard-dialog button[value="cancel"]');
  } finally {
    await ctx.close();
  }
});

// A phone: 390x844 with touch. The picture, 1280x720 scaled to the width, sits in the middle.
const phone = { width: 390, height: 844 };
function phonePoint(fx, fy) {
  const scale = Math.min(phone.width / screen.width, phone.height / screen.height);
  const w = screen.width * scale;
  const h = screen.height * scale;
  return { x: (phone.width - w) / 2 + fx * w, y: (phone.height - h) / 2 + fy * h };
}

test('on a phone: tap, two-finger tap and scroll, and text with accents reach the host', async () => {
  const ctx = await newContext({ viewport: phone, hasTouch: true, isMobile: true });
  const page = await connectedViewer(ctx);
  const cdp = await ctx.newCDPSession(page);
  const fingers = (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: points.map(([px, py], id) => ({ x: px, y: py, id })),
  });
  const term = await startTerminal('phone', { pasteKey: true });
  try {
    // The toolbar is folded away behind its menu button.
    assert.equal(await page.isVisible('#toolbar-toggle'), true);
    assert.equal(await page.isVisible('#quality'), false);

    const c = phonePoint(0.5, 0.5);
    const wheel = await watchButtons(3);
    // A tap is a left click, a two-finger tap a right click, two fingers up a scroll down.
    await page.touchscreen.tap(c.x, c.y);
    await fingers('touchStart', [[c.x - 40, c.y], [c.x + 40, c.y]]);
    await fingers('touchEnd', []);
    await fingers('touchStart', [[c.x - 40, c.y + 60], [c.x + 40, c.y + 60]]);
    for (let dy = 50; dy >= -60; dy -= 10) await fingers('touchMove', [[c.x - 40, c.y + dy], [c.x + 40, c.y + dy]]);
    await fingers('touchEnd', []);
    assert.deepEqual(await wheel.buttons, [1, 3, 5]);
    // Fingers moving apart zoom the view (nothing reaches the host); together again, back to 1x.
    const zoom = () => page.evaluate(() => document.getElementById('screen').style.transform);
    const pinch = async (from, to) => {
      await fingers('touchStart', [[c.x - from, c.y], [c.x + from, c.y]]);
      for (let k = 1; k <= 5; k++) {
        const d = from + ((to - from) * k) / 5;
        await fingers('touchMove', [[c.x - d, c.y], [c.x + d, c.y]]);
      }
      await fingers('touchEnd', []);
    };
    await pinch(40, 150);
    assert.match(await zoom(), /scale\(3\.\d+\)/);
    await pinch(150, 20);
    assert.equal(await zoom(), '');
    if (process.env.E2E_SCREENSHOT_DIR) {
      await page.tap('#toolbar-toggle');
      await page.waitForSelector('#quality', { state: 'visible' });
      await page.screenshot({ path: `${process.env.E2E_SCREENSHOT_DIR}/viewer-phone.png` });
    }

    // The on-screen keyboard: a tap on the terminal gives it the focus, then the text.
    const t = phonePoint(term.center.x, term.center.y);
    await page.touchscreen.tap(t.x, t.y);
    assert.equal(await page.isVisible('#quality'), false, 'a touch on the picture folds the toolbar');
    await page.tap('#toolbar-toggle');
    await page.tap('#keyboard-toggle');
    assert.equal(await page.isVisible('#quality'), false, 'the toolbar folds after its button');
    assert.match(await page.textContent('#keyboard-help'), /appunti del PC remoto/);
    // The terminal passes on whole lines: each text ends with the Invio key.
    const invio = '#special-keys button:has-text("Invio")';
    await page.fill('#keyboard-text', 'àèé € ok');
    await page.tap('#keyboard-send');
    assert.match(await page.textContent('#keyboard-note'), /incollati con Ctrl\+V/);
    await page.tap(invio);
    await until(`the accented text in the terminal (it has ${JSON.stringify(term.text())})`,
      () => term.text() === 'àèé € ok\n');
    await page.fill('#keyboard-text', 'Ab1');
    await page.tap('#keyboard-send');
    assert.match(await page.textContent('#keyboard-note'), /come tasti/);
    await page.tap(invio);
    await until('the typed keys in the terminal', () => term.text() === 'àèé € ok\nAb1\n');
    if (process.env.E2E_SCREENSHOT_DIR) {
      await page.screenshot({ path: `${process.env.E2E_SCREENSHOT_DIR}/viewer-phone-keyboard.png` });
    }
    assert.deepEqual(xState().keys, []);

    // Trackpad mode: the finger moves the pointer by its own travel, a tap clicks where the
    // pointer is.
    await page.tap('#toolbar-toggle');
    await page.tap('#trackpad-toggle');
    assert.equal(await page.getAttribute('#trackpad-toggle', 'aria-pressed'), 'true');
    const p0 = pointer();
    await fingers('touchStart', [[c.x - 100, c.y]]);
    for (let dx = 10; dx <= 50; dx += 10) await fingers('touchMove', [[c.x - 100 + dx, c.y]]);
    await fingers('touchEnd', []);
    // 50 px of a 390 px wide picture, 1.6 times: a fifth of the 1280 px screen.
    const want = p0.x + Math.round((50 / phone.width) * 1.6 * screen.width);
    const p1 = await until('the pointer moved right', () => {
      const p = pointer();
      return Math.abs(p.x - want) <= 4 && p.y === p0.y ? p : null;
    });
    const click = await watchButtons(1);
    await page.touchscreen.tap(c.x + 120, c.y + 60);
    assert.deepEqual(await click.buttons, [1]);
    assert.deepEqual(pointer(), p1, 'the tap clicked where the pointer was');
  } finally {
    term.stop();
    await ctx.close();
  }
});

test('closing the page with a key held leaves nothing held on the host', async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx);
  await page.mouse.click(...Object.values(pagePoint(0.5, 0.5)));
  await page.keyboard.down('ShiftLeft');
  await until('Shift held on the host', () => xState().keys.includes(SHIFT_LEFT));
  await page.close();
  await until('nothing held on the host', () => xState().keys.length === 0);
  await ctx.close();
});

test('keys and buttons are released when only the peer connection dies, signalling still up', async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx);
  try {
    await sendControl(page, { type: 'mouse_move', x: 0.5, y: 0.5 },
      { type: 'key_down', code: 'ShiftLeft' }, { type: 'key_down', code: 'ControlLeft' },
      { type: 'mouse_down', button: 0, x: 0.5, y: 0.5 });
    await until('the keys and the button held on the host', () => {
      const s = xState();
      return s.keys.length === 2 && s.buttons !== 0;
    });
    // The peer connection goes; the page and its relay connection stay.
    await page.evaluate(() => window.tessaranViewer.session.pc.close());
    await until('nothing held on the host', () => {
      const s = xState();
      return s.keys.length === 0 && s.buttons === 0;
    }, 10000);
    assert.equal(await page.evaluate(() => window.tessaranViewer.session?.ws?.readyState), 1);
  } finally {
    await ctx.close();
    await until('nothing held on the host after the session', () => {
      const s = xState();
      return s.keys.length === 0 && s.buttons === 0;
    }, 20000);
  }
});

test('a viewer that vanishes leaves no key or button held on the host', async () => {
  const ctx = await newContext();
  const page = await connectedViewer(ctx);
  // Pressed as a client of the protocol: the page knows nothing of them and cannot release them.
  await sendControl(page, { type: 'mouse_move', x: 0.5, y: 0.5 },
    { type: 'key_down', code: 'ShiftLeft' }, { type: 'key_down', code: 'ControlRight' },
    { type: 'mouse_down', button: 2, x: 0.5, y: 0.5 });
  await until('the keys and the button held on the host', () => {
    const s = xState();
    return s.keys.length === 2 && s.buttons !== 0;
  });
  // The browser dies without a word: the host learns it from the signalling service.
  browserServer.process().kill('SIGKILL');
  browser = null;
  browserServer = null;
  await until('nothing held on the host', () => {
    const s = xState();
    return s.keys.length === 0 && s.buttons === 0;
  }, 20000);
  await until('the host to close the session', () =>
    /Sessione remota chiusa dal viewer/.test(fs.readFileSync(hostLog, 'utf8')));
});
