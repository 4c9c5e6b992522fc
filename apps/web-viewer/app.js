// The viewer page: the connection form, then the remote screen with its toolbar, and what the
// page does when the host is away, slow to answer, restarted or taken over by another device.
import { formatCode, normalizeCode } from './code.js';
import { attachInput } from './input.js';
import { ViewerSession, localSignalingURL, stateText, viewerCertificate } from './session.js';
import { bitrateText, setupClipboard, setupKeyboardPanel, setupStatsOverlay } from './panels.js';
import { statsReport } from './stats.js';
import { TEXT, offlineDelay, reconnectDelay, secondsLeft } from './status.js';
import { CTRL_ALT_DEL } from './textinput.js';
import { setupToolbar } from './toolbar.js';
import { foreignSignaling } from './relay.js';

const $ = (id) => document.getElementById(id);

const ui = {
  connectView: $('connect-view'),
  form: $('connect-form'),
  code: $('code'),
  pinRow: $('pin-row'),
  pin: $('pin'),
  connect: $('connect'),
  hostInfo: $('host-info'),
  formError: $('form-error'),
  sessionView: $('session-view'),
  video: $('screen'),
  toolbar: $('toolbar'),
  toolbarToggle: $('toolbar-toggle'),
  toolbarItems: $('toolbar-items'),
  toolbarFold: $('toolbar-fold'),
  toolbarHandle: $('toolbar-handle'),
  rotateHint: $('rotate-hint'),
  cad: $('cad'),
  bannerChange: $('banner-change'),
  noticeAction: $('notice-action'),
  foreignRelay: $('foreign-relay'),
  foreignURL: $('foreign-url'),
  foreignAccept: $('foreign-accept'),
  state: $('conn-state'),
  health: $('health'),
  quality: $('quality'),
  trackpadToggle: $('trackpad-toggle'),
  reconnect: $('reconnect'),
  disconnect: $('disconnect'),
  sessionError: $('session-error'),
  sessionErrorText: $('session-error-text'),
  bannerRetry: $('banner-retry'),
  bannerClose: $('banner-close'),
  notice: $('notice'),
  noticeText: $('notice-text'),
  noticeClose: $('notice-close'),
};

const params = new URLSearchParams(window.location.search);
// The page talks to the relay that served it. A link may name another one (?signaling=), which
// is used only after the page has shown its address and the person has accepted it.
const foreign = foreignSignaling(params.get('signaling'), window.location);
let remoteSignaling = null;
let info = null;
// A PIN lock the host reported: until it is over, "Connetti" stays off.
let lock = { timer: 0, until: 0 };
let session = null;
let detachInput = null;
let lastCredentials = null;
// Automatic retries: how many in a row, the timer, and when the next one is due.
let retry = { attempt: 0, timer: 0, tick: 0, due: 0 };
// The quality the person chose ("" = the host's own setting, "auto" = adapting, the host's own
// default), applied again after reconnecting; null while the person has chosen nothing.
let chosenPreset = null;
let lastStream = null;
// What the host streams when nobody chose a preset: its own setting, named in the menu.
let hostSetting = null;
let touchMode = 'direct';

// The viewer's state, for people and for automated checks.
window.tessaranViewer = {
  get session() {
    return session;
  },
  get pc() {
    return session?.pc ?? null;
  },
  state: 'idle',
  lastStats: null,
};
const setViewerState = (st) => {
  window.tessaranViewer.state = st;
  ui.sessionView.dataset.state = st;
  toolbar?.refresh();
};

function showFormError(text) {
  ui.formError.textContent = text;
  ui.formError.hidden = !text;
}

// The banner of the session: a message, "Riprova ora" when retrying makes sense, and a close
// button.
function showSessionError(text, { retryButton = false, retryLabel = 'Riprova ora', changeCode = false } = {}) {
  ui.sessionErrorText.textContent = text;
  ui.sessionError.hidden = !text;
  ui.bannerRetry.hidden = !retryButton;
  ui.bannerRetry.textContent = retryLabel;
  ui.bannerChange.hidden = !changeCode;
}

// A short message over the picture, with one optional action ({ label, run }).
let noticeTimer = 0;
let noticeRun = null;
function showNotice(text, action = null, ms = action ? 15000 : 6000) {
  ui.noticeText.textContent = text;
  ui.notice.hidden = !text;
  noticeRun = action?.run ?? null;
  ui.noticeAction.hidden = !action;
  ui.noticeAction.textContent = action?.label ?? '';
  clearTimeout(noticeTimer);
  if (text && ms) noticeTimer = setTimeout(() => { ui.notice.hidden = true; }, ms);
}

// Buttons and fields that send something to the host work only while the control channel is
// open (not while reconnecting).
function setSendable(open) {
  for (const el of ui.sessionView.querySelectorAll('[data-sends], #quality')) el.disabled = !open;
}

function setState(text, kind = '') {
  ui.state.textContent = text;
  ui.state.className = `badge ${kind}`;
}

const toolbar = setupToolbar({
  sessionView: ui.sessionView,
  toolbar: ui.toolbar,
  toggle: ui.toolbarToggle,
  fold: ui.toolbarFold,
  handle: ui.toolbarHandle,
  rotateHint: ui.rotateHint,
  items: ui.toolbarItems,
});

async function loadInfo() {
  let got = null;
  try {
    const res = await fetch('/api/info', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    got = await res.json();
  } catch {
    got = null;
  }
  if (got?.mode === 'local') {
    info = got;
    ui.pinRow.hidden = !info.pinRequired;
    ui.pin.required = !!info.pinRequired;
    ui.hostInfo.textContent =
      `Schermo ${info.width}×${info.height}, ${info.fps} fps, encoder ${info.encoder}.`;
    updateQualityLabels();
    return;
  }
  // Served by a relay or from elsewhere (remote mode): the host is not the page's server, so the
  // PIN is asked for just in case and never goes to that server in the clear.
  info = null;
  ui.pinRow.hidden = false;
  if (!remoteSignaling) {
    ui.hostInfo.textContent = got?.mode === 'relay' ? `Server di collegamento: ${window.location.host}` : '';
  }
}

function showForm(errorText = '') {
  cancelRetry();
  ui.sessionView.hidden = true;
  ui.connectView.hidden = false;
  ui.connect.disabled = Date.now() < lock.until;
  showFormError(errorText);
  setViewerState('idle');
}

// The host refused PINs for a while: a live countdown, and "Connetti" off until it is over.
function showLock(seconds) {
  clearInterval(lock.timer);
  lock.until = Date.now() + seconds * 1000;
  const render = () => {
    const left = lock.until - Date.now();
    if (left <= 0) {
      clearInterval(lock.timer);
      lock.timer = 0;
      ui.connect.disabled = false;
      showFormError(TEXT.lockOver);
      return;
    }
    ui.connect.disabled = true;
    showFormError(TEXT.locked(secondsLeft(left)));
  };
  render();
  lock.timer = setInterval(render, 250);
}

function cancelRetry() {
  clearTimeout(retry.timer);
  clearInterval(retry.tick);
  retry.timer = 0;
  retry.tick = 0;
}

// Tries again after delay ms, with the countdown in the message.
function scheduleRetry(delay, message, state) {
  cancelRetry();
  setViewerState(state);
  retry.due = Date.now() + delay;
  const render = () => {
    const text = `${message} ${TEXT.retryIn(secondsLeft(retry.due - Date.now()))}`;
    showSessionError(text, { retryButton: true, changeCode: state === 'offline' });
  };
  render();
  retry.tick = setInterval(render, 1000);
  retry.timer = setTimeout(() => {
    cancelRetry();
    retryNow();
  }, delay);
}

// Tries again with what the person typed. A host of the older protocol would count an empty
// PIN as a wrong one: when the page's own host now asks for a PIN, the form asks for it first.
async function retryNow() {
  const credentials = lastCredentials;
  if (!credentials) return;
  if (!credentials.pin && !remoteSignaling) {
    await loadInfo();
    if (lastCredentials !== credentials || session) return;
    if (info?.pinRequired) {
      endSession(false);
      showForm(TEXT.pinNeeded);
      ui.pin.focus();
      return;
    }
  }
  startSession(credentials, { keepAttempts: true });
}

function endSession(sayBye = true) {
  cancelRetry();
  stats.stop();
  setSendable(false);
  if (detachInput) {
    detachInput();
    detachInput = null;
  }
  if (session) {
    const s = session;
    session = null;
    s.close(sayBye);
  }
  ui.video.srcObject = null;
}

// The session ended by itself: input and statistics stop, and nothing more can be sent.
function dropSession() {
  session = null;
  setSendable(false);
  detachInput?.();
  detachInput = null;
  stats.stop();
}

// Whether the page's server (or the remote relay) answers: when our connection was closed
// while the server is up, another viewer took our place.
async function serverReachable() {
  const base = remoteSignaling ? remoteSignaling.replace(/^ws/, 'http') : window.location.href;
  try {
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 3000);
    await fetch(new URL('/health', base), {
      cache: 'no-store', mode: remoteSignaling ? 'no-cors' : 'same-origin', signal: ctl.signal,
    });
    clearTimeout(t);
    return true;
  } catch {
    return false;
  }
}

function showReplaced() {
  setViewerState('replaced');
  setState('Sessione ceduta', 'bad');
  showNotice('');
  showSessionError(TEXT.replaced, { retryButton: true, retryLabel: 'Riconnetti questo dispositivo' });
}

function startSession(credentials, { keepAttempts = false } = {}) {
  endSession();
  if (!keepAttempts) retry.attempt = 0;
  lastCredentials = credentials;
  showSessionError('');
  setState(TEXT.connecting);
  ui.health.textContent = '';
  ui.connectView.hidden = true;
  ui.sessionView.hidden = false;
  setViewerState('connecting');

  const s = new ViewerSession({
    signalingURL: remoteSignaling || localSignalingURL(),
    code: credentials.code,
    pin: credentials.pin,
    iceServers: [],
    certificate: viewerCertificate,
    // The page's own server is the host itself when it describes its screen.
    legacyPin: !remoteSignaling && !!info,
  });
  session = s;
  const mine = (fn) => (ev) => {
    if (session === s) fn(ev);
  };
  s.addEventListener('status', mine((ev) => {
    setState(ev.detail.text, 'warn');
  }));
  s.addEventListener('offline', mine(() => {
    // Said at once; asked again later in case the host is starting.
    setState('Host non in linea', 'bad');
    const delay = offlineDelay(retry.attempt++);
    scheduleRetry(delay, TEXT.offline(formatCode(credentials.code)), 'offline');
  }));
  s.addEventListener('hostfound', mine(() => {
    cancelRetry();
    showSessionError('');
    setViewerState('connecting');
  }));
  s.addEventListener('hostinfo', mine((ev) => {
    const h = ev.detail;
    document.title = `${typeof h.hostName === 'string' && h.hostName ? h.hostName.slice(0, 64) : 'Host'} – Tessaran`;
  }));
  s.addEventListener('connectionstate', mine((ev) => {
    const st = ev.detail;
    // The host releases what this viewer held when the connection goes; so does the page.
    if (st !== 'connected' && st !== 'new' && st !== 'connecting') detachInput?.forget();
    if (st === 'connected') {
      retry.attempt = 0;
      cancelRetry();
      showSessionError('');
      setViewerState('connected');
    }
    setState(stateText(st), st === 'connected' ? 'ok' : st === 'connecting' ? 'warn' : 'bad');
  }));
  s.addEventListener('media', mine((ev) => {
    ui.video.srcObject = ev.detail;
    ui.video.play().catch(() => {});
    ui.video.focus();
  }));
  s.addEventListener('stream', mine((ev) => onStreamInfo(ev.detail)));
  s.addEventListener('controlopen', mine(() => {
    setSendable(true);
    // A quality chosen before (re)connecting applies to the new session too.
    if (chosenPreset !== null) s.sendControl({ type: 'quality', preset: chosenPreset });
  }));
  s.addEventListener('controlclose', mine(() => {
    setSendable(false);
    detachInput?.forget();
  }));
  s.addEventListener('signalinglost', mine(async () => {
    // A relay that is up and closed this viewer gave its place to another one; a relay that
    // does not answer is away, and the video goes on meanwhile.
    if (await serverReachable()) {
      if (session !== s) return;
      session = null;
      detachInput?.();
      detachInput = null;
      stats.stop();
      s.close(false);
      ui.video.srcObject = null;
      ui.health.textContent = '';
      showReplaced();
      return;
    }
    if (session === s) showNotice(TEXT.signalingLost, null, 0);
  }));
  s.addEventListener('signalingback', mine(() => {
    showNotice('Collegamento con il relay ripristinato.');
  }));
  // The relay's notice means nothing once the session itself has ended.
  const dropRelayNotice = () => {
    if (ui.noticeText.textContent === TEXT.signalingLost) showNotice('');
  };
  s.addEventListener('dropped', dropRelayNotice);
  s.addEventListener('error', dropRelayNotice);
  s.addEventListener('health', mine((ev) => {
    const h = stats.health(ev.detail);
    ui.health.textContent = `PC remoto: ${h.verdict}`;
    ui.health.title = h.text;
  }));
  s.addEventListener('capture_error', mine((ev) => {
    const reason = typeof ev.detail.text === 'string' ? ev.detail.text.slice(0, 300) : '';
    setViewerState('capture_error');
    setState('Nessun video', 'bad');
    showSessionError(TEXT.captureError(reason), { retryButton: true });
  }));
  s.addEventListener('clipboard', mine((ev) => onRemoteClipboard(ev.detail.text)));
  s.addEventListener('dropped', mine(async (ev) => {
    dropSession();
    ui.video.srcObject = null;
    ui.health.textContent = '';
    // Closed by a relay that is up: another viewer took the place. A session that ended while
    // the relay was away was not replaced, whatever the relay does now.
    if (ev.detail.opened && !ev.detail.relayLost && await serverReachable()) {
      if (lastCredentials !== credentials || session || !ui.connectView.hidden) return;
      showReplaced();
      return;
    }
    // Meanwhile the person may have left or connected again.
    if (lastCredentials !== credentials || session || !ui.connectView.hidden) return;
    setState('Riconnessione…', 'warn');
    scheduleRetry(reconnectDelay(retry.attempt++),
      ev.detail.opened ? TEXT.lost : TEXT.unreachable, 'reconnecting');
  }));
  s.addEventListener('error', mine((ev) => {
    dropSession();
    if (ev.detail.auth) {
      // Back to the form, where the PIN can be typed again.
      ui.video.srcObject = null;
      showForm(ev.detail.text);
      if (ev.detail.lockSeconds) showLock(ev.detail.lockSeconds);
      ui.pinRow.hidden = false;
      ui.pin.focus();
      return;
    }
    if (ev.detail.iceFailed) {
      // The host knows why: say it, and let the person try again when they changed something.
      setViewerState('ice_failed');
      setState('Connessione non riuscita', 'bad');
      showSessionError(ev.detail.text, { retryButton: true });
      return;
    }
    if (ev.detail.failed && ev.detail.wasConnected) {
      // The connection worked and broke (network change): try again by itself.
      setState('Riconnessione…', 'warn');
      scheduleRetry(reconnectDelay(retry.attempt++), TEXT.lost, 'reconnecting');
      return;
    }
    setViewerState(ev.detail.timeout ? 'timeout' : 'error');
    setState('Disconnesso', 'bad');
    showSessionError(ev.detail.text, { retryButton: true });
  }));
  detachInput = attachInput(ui.video, (msg) => session?.sendControl(msg), {
    paste: $('paste'),
    fullscreen: $('fullscreen'),
    fullscreenTarget: ui.sessionView,
    onError: (text) => showNotice(text),
    onNotice: (text) => showNotice(text, null, 3000),
    onRelease: () => {
      toolbar.show(true);
      (toolbar.compact ? ui.toolbarToggle : $('stats-toggle')).focus();
      showNotice('Tastiera restituita a questo dispositivo: clicca sullo schermo remoto per riprenderla.');
    },
    touchMode,
  });
  stats.start();
  s.start();
}

// The host's stream as it really is: the quality menu and the statistics say so, and a step
// of the automatic quality is said briefly with its reason.
function onStreamInfo(m) {
  const str = (v, max = 64) => (typeof v === 'string' ? v.slice(0, max) : '');
  const prevStream = lastStream;
  lastStream = {
    preset: str(m.preset),
    fps: Number(m.fps) || 0,
    bitrate: str(m.bitrate),
    encoder: str(m.encoder),
    width: Number(m.width) || 0,
    height: Number(m.height) || 0,
    auto: m.auto === true,
    reason: str(m.reason, 200),
    source: str(m.source),
  };
  if (lastStream.preset === '' && !lastStream.auto) hostSetting = lastStream;
  const known = [...ui.quality.options].some((o) => o.value === lastStream.preset);
  ui.quality.value = known ? lastStream.preset : '';
  updateQualityLabels();
  stats.stream(lastStream);
  if (pendingQuality !== null && lastStream.preset === pendingQuality) {
    showNotice(`Qualità applicata: ${qualityName(pendingQuality)}, ${lastStream.fps} fps, ` +
      `${bitrateText(lastStream.bitrate)}.`, null, 3000);
    pendingQuality = null;
  } else if (lastStream.reason && lastStream.reason !== prevStream?.reason) {
    showNotice(`Qualità adattata: ${lastStream.reason} (${lastStream.fps} fps, ` +
      `${bitrateText(lastStream.bitrate)}).`, null, 4000);
  }
  // A new capture started: whatever failed before is over.
  if (window.tessaranViewer.state === 'capture_error') {
    showSessionError('');
    setViewerState('connected');
    setState(stateText('connected'), 'ok');
  }
}

let pendingQuality = null;
const qualityName = (value) => {
  const o = [...ui.quality.options].find((x) => x.value === value);
  return o ? o.textContent.replace(/ \(.*$/, '') : value;
};

// The first entry always names the host's own setting, with its figures once they are known.
function updateQualityLabels() {
  const hostOpt = ui.quality.querySelector('option[value=""]');
  if (hostSetting) {
    hostOpt.textContent = `Impostazione dell'host (${hostSetting.fps} fps, ${bitrateText(hostSetting.bitrate)})`;
  } else if (info) {
    hostOpt.textContent = `Impostazione dell'host (${info.fps} fps)`;
  }
}

ui.form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const code = normalizeCode(ui.code.value);
  if (!code) {
    showFormError('Il Codice host deve avere nove cifre (ad esempio 123-456-789).');
    ui.code.focus();
    return;
  }
  if (Date.now() < lock.until) return;
  if (info?.pinRequired && !ui.pin.value) {
    showFormError('Questo host richiede un PIN.');
    ui.pin.focus();
    return;
  }
  ui.code.value = formatCode(code);
  ui.connect.disabled = true;
  startSession({ code, pin: ui.pin.value });
});

ui.quality.addEventListener('change', () => {
  chosenPreset = ui.quality.value;
  if (session?.sendControl({ type: 'quality', preset: chosenPreset })) {
    pendingQuality = chosenPreset;
    showNotice(`Qualità richiesta: ${qualityName(chosenPreset)}…`, null, 4000);
  } else {
    showNotice(`${TEXT.notSent} La qualità scelta sarà applicata alla riconnessione.`);
  }
});

const reconnectNow = () => {
  cancelRetry();
  retryNow();
};
ui.reconnect.addEventListener('click', reconnectNow);
ui.bannerRetry.addEventListener('click', reconnectNow);
ui.bannerClose.addEventListener('click', () => {
  ui.sessionError.hidden = true;
  ui.video.focus();
});
ui.bannerChange.addEventListener('click', () => {
  endSession(true);
  lastCredentials = null;
  showForm('');
  ui.code.select();
  ui.code.focus();
});
ui.noticeClose.addEventListener('click', () => { ui.notice.hidden = true; });
ui.noticeAction.addEventListener('click', () => {
  const run = noticeRun;
  ui.notice.hidden = true;
  run?.();
});

// Ending the session takes a second click, so that it is not hit by mistake.
let disconnectArmed = 0;
const disconnectLabel = ui.disconnect.textContent;
ui.disconnect.addEventListener('click', () => {
  if (!disconnectArmed) {
    ui.disconnect.textContent = 'Conferma: termina';
    disconnectArmed = setTimeout(() => {
      disconnectArmed = 0;
      ui.disconnect.textContent = disconnectLabel;
    }, 5000);
    return;
  }
  clearTimeout(disconnectArmed);
  disconnectArmed = 0;
  ui.disconnect.textContent = disconnectLabel;
  endSession(true);
  showForm('Sessione terminata.');
});

ui.cad.addEventListener('click', () => {
  const sent = CTRL_ALT_DEL.every((m) => sendControl(m));
  showNotice(sent ? 'Ctrl+Alt+Canc inviato al PC remoto.' : TEXT.notSent, null, 3000);
  ui.video.focus();
});

ui.trackpadToggle.addEventListener('click', () => {
  touchMode = touchMode === 'trackpad' ? 'direct' : 'trackpad';
  ui.trackpadToggle.setAttribute('aria-pressed', String(touchMode === 'trackpad'));
  detachInput?.touch.setMode(touchMode);
  showNotice(touchMode === 'trackpad'
    ? 'Touchpad: trascina per muovere il puntatore, tocca per cliccare, tocca con due dita per il tasto destro, trascina con due dita per scorrere.'
    : 'Tocco diretto: tocca dove vuoi cliccare; due dita per il tasto destro e per scorrere, pizzica per ingrandire.');
});

const sendControl = (msg) => !!session?.sendControl(msg);
// Once a second the viewer's own figures go to the host, whose quality control reads them.
const stats = setupStatsOverlay(() => session?.pc ?? null, (s, cur) => {
  session?.sendControl(statsReport(s, cur));
});
const onRemoteClipboard = setupClipboard({
  send: sendControl,
  notice: (text, action) => showNotice(text, action),
  refocus: () => ui.video.focus(),
});
setupKeyboardPanel(sendControl);

// Leaving the page ends the session on the host at once.
window.addEventListener('pagehide', () => endSession(true));

// A relay named by the link is shown, and used only once the person accepts it.
if (foreign) {
  ui.foreignURL.textContent = foreign;
  ui.foreignRelay.hidden = false;
  ui.foreignAccept.addEventListener('click', () => {
    remoteSignaling = foreign;
    ui.foreignRelay.hidden = true;
    showFormError('');
    ui.hostInfo.textContent = `Server di collegamento: ${foreign}`;
  });
}
setSendable(false);

const presetCode = params.get('code');
if (presetCode && normalizeCode(presetCode)) ui.code.value = formatCode(normalizeCode(presetCode));
loadInfo();
