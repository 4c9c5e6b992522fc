// What the browser tests share: the environment run.sh gives them, waits scaled for slow
// machines, one Chromium launcher, viewer contexts, signing in, waiting for video, and hosts of
// a test's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { chromium } from 'playwright-core';

// An environment variable that run.sh sets; dflt, when given, stands in for an unset or empty one.
export const env = (name, dflt) => {
  const v = process.env[name];
  if (v) return v;
  if (dflt !== undefined) return dflt;
  throw new Error(`${name} is not set (run this through run.sh)`);
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Limits of the waits, multiplied for slow machines.
export const timeScale = Number(process.env.TESSARAN_TEST_TIME_SCALE) > 0
  ? Number(process.env.TESSARAN_TEST_TIME_SCALE) : 1;
export const limit = (ms) => ({ timeout: ms * timeScale });

// Polls fn until it gives a truthy value (returned), failing after timeoutMs (scaled).
export async function until(what, fn, timeoutMs = 15000, stepMs = 100) {
  const end = Date.now() + timeoutMs * timeScale;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(stepMs);
  }
}

// Headless Chromium as the tests run it. resolverRules maps names to addresses (all others
// fail); without a display the browser keeps its clipboard to itself, so what reaches the
// host's X clipboard can only have come through the host.
function browserOptions({ resolverRules = 'MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', args = [] } = {}) {
  const browserEnv = { ...process.env };
  delete browserEnv.DISPLAY;
  return {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: browserEnv,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      `--host-resolver-rules=${resolverRules}`,
      ...args,
    ],
  };
}

export async function launchBrowser(options = {}) {
  return chromium.launch(browserOptions(options));
}

// The same browser run as a server of its own, for a test that kills the browser's process:
// gives the server (server.process() is the browser) and a browser connected to it.
export async function launchBrowserServer(options = {}) {
  const server = await chromium.launchServer(browserOptions(options));
  return { server, browser: await chromium.connect(server.wsEndpoint()) };
}

// A browser context for a viewer at pageOrigin; options go to browser.newContext. With media,
// the page may also use camera and microphone, and WebRTC then gathers loopback candidates and
// may reach 127.0.0.1. permissions are further ones to grant (e.g. 'clipboard-read').
export async function newContext(browser, pageOrigin, options = {}, { media = false, permissions = [] } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1000, height: 700 }, ...options });
  ctx.setDefaultTimeout(30000 * timeScale);
  const granted = [...(media ? ['camera', 'microphone'] : []), ...permissions];
  if (granted.length) await ctx.grantPermissions(granted, { origin: pageOrigin });
  try {
    await ctx.grantPermissions(['local-network-access'], { origin: pageOrigin });
  } catch {
    // a browser that does not know this permission does not need it
  }
  return ctx;
}

// Opens the viewer at pageOrigin and signs in with the code and, when the form asks, the PIN.
// With pinShown, the host is known to ask for a PIN: the form must show its field first.
export async function openViewer(ctx, pageOrigin, code, pin = '', { pinShown = false } = {}) {
  const page = await ctx.newPage();
  await page.goto(`${pageOrigin}/`);
  if (pinShown) await page.waitForFunction(() => !document.getElementById('pin-row').hidden);
  else await page.waitForFunction(() => document.getElementById('host-info').textContent !== '');
  await page.fill('#code', code);
  if (pin && (pinShown || await page.isVisible('#pin'))) await page.fill('#pin', pin);
  await page.click('#connect');
  return page;
}

// The receiver's video statistics of the peer connection that pcExpr names in the page (the
// viewer's own by default), or null while there is none.
export async function inboundVideo(page, pcExpr = 'window.tessaranViewer.pc') {
  return page.evaluate(async (expr) => {
    // eslint-disable-next-line no-eval
    const pc = (0, eval)(expr);
    if (!pc) return null;
    let found = null;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') found = r;
    });
    return found && {
      framesDecoded: found.framesDecoded ?? 0,
      framesDropped: found.framesDropped ?? 0,
      frameWidth: found.frameWidth ?? 0,
      frameHeight: found.frameHeight ?? 0,
      freezeCount: found.freezeCount ?? 0,
      totalFreezesDuration: found.totalFreezesDuration ?? 0,
    };
  }, pcExpr);
}

export async function framesDecoded(page) {
  return (await inboundVideo(page))?.framesDecoded ?? 0;
}

// Waits until the viewer is connected and has decoded more than the given number of frames.
export async function waitVideo(page, timeout = 30000, frames = 0) {
  await page.waitForFunction(() => window.tessaranViewer.state === 'connected', null, limit(timeout));
  await until(`more than ${frames} decoded frames`, async () => (await framesDecoded(page)) > frames, timeout, 200);
}

export const bannerText = (page) => page.evaluate(() => {
  const e = document.getElementById('session-error');
  return e.hidden ? '' : e.textContent;
});

// Hosts of a test's own, on other ports, with the main host's program and viewer folder; every
// one still running when the test file ends is killed.
const ownHosts = new Set();
export function startOwnHost(port, code, { args = [], extraEnv = {} } = {}) {
  const mainPid = Number(env('E2E_HOST_PID'));
  const work = env('E2E_WORK');
  const exe = fs.readlinkSync(`/proc/${mainPid}/exe`);
  const mainArgs = fs.readFileSync(`/proc/${mainPid}/cmdline`, 'utf8').split('\0');
  const webDir = mainArgs[mainArgs.indexOf('-web-dir') + 1];
  const log = fs.openSync(`${work}/own-host-${port}.log`, 'a');
  const child = spawn(exe, ['-local', '-port', String(port), '-code', code, '-encoder', 'x264',
    '-fps', '30', '-web-dir', webDir, '-config', `${work}/none.json`, ...args],
  { stdio: ['ignore', log, log], env: { ...process.env, LOCALAPPDATA: `${work}/own-${port}`, ...extraEnv } });
  fs.closeSync(log);
  ownHosts.add(child);
  child.on('exit', () => ownHosts.delete(child));
  child.logFile = `${work}/own-host-${port}.log`;
  return child;
}
export async function stopOwnHost(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  await gone;
}
export function killOwnHosts() {
  for (const h of ownHosts) h.kill('SIGKILL');
}
export async function serverUp(url) {
  for (let i = 0; i < 300 * timeScale; i++) {
    try {
      if ((await fetch(`${url}/health`)).ok) return;
    } catch {
      // not yet
    }
    await sleep(100);
  }
  throw new Error(`${url} did not come up`);
}
