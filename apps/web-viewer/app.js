// The viewer page: the connection form, then the remote screen with its toolbar, and what the
// page does when the host is away, slow to answer, restarted or taken over by another device.
import { formatCode, normalizeCode } from './code.js';
import { attachInput } from './input.js';
import { PUBLIC_ICE_SERVERS, ViewerSession, localSignalingURL, stateText } from './session.js';
import { bitrateText, setupClipboard, setupKeyboardPanel, setupStatsOverlay } from './panels.js';
import { TEXT, offlineDelay, reconnectDelay, secondsLeft } from './status.js';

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
// A remote signalling service can be named with ?signaling=wss://...; by default the page's
// own host is the relay (local mode).
const remoteSignaling = params.get('signaling');
let info = null;
let session = null;
let detachInput = null;
let lastCredentials = null;
// Automatic retries: how many in a row, the timer, and when the next one is due.
let retry = { attempt: 0, timer: 0, tick: 0, due: 0 };
// The quality the person chose ("" = the host's own setting), applied again after reconnecting.
let chosenPreset = '';
let lastStream = null;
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
};

function showFormError(text) {
  ui.formError.textContent = text;
  ui.formError.hidden = !text;
}

// The banner of the session: a message, "Riprova ora" when retrying makes sense, and a close
// button.
function showSessionError(text, { retryButton = false } = {}) {
  ui.sessionErrorText.textContent = text;
  ui.sessionError.hidden = !text;
  ui.bannerRetry.hidden = !retryButton;
}

let noticeTimer = 0;
function showNotice(text, ms = 6000) {
  ui.noticeText.textContent = text;
  ui.notice.hidden = !text;
  clearTimeout(noticeTimer);
  if (text && ms) noticeTimer = setTimeout(() => { ui.notice.hidden = true; }, ms);
}

function setState(text, kind = '') {
  ui.state.textContent = text;
  ui.state.className = `badge ${kind}`;
}

// Narrow screens and touch devices get a toolbar that folds away behind its menu button.
const compactQuery = window.matchMedia('(max-width: 760px), (pointer: coarse)');
function showToolbar(open) {
  ui.toolbar.classList.toggle('collapsed', !open);
  ui.toolbarToggle.setAttribute('aria-expanded', String(open));
}
function applyCompact() {
  ui.toolbar.classList.toggle('compact', compactQuery.matches);
  showToolbar(!compactQuery.matches);
}
compactQuery.addEventListener?.('change', applyCompact);
applyCompact();

async function loadInfo() {
  try {
    const res = await fetch('/api/info', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    info = await res.json();
    ui.pinRow.hidden = !info.pinRequired;
    ui.pin.required = !!info.pinRequired;
    ui.hostInfo.textContent =
      `Schermo ${info.width}×${info.height}, ${info.fps} fps, encoder ${info.encoder}.`;
    updateQualityLabels();
  } catch {
    // Served from elsewhere (remote mode): the PIN is asked for just in case.
    info = null;
    ui.pinRow.hidden = false;
    ui.hostInfo.textContent = '';
  }
}

function showForm(errorText = '') {
  cancelRetry();
  ui.sessionView.hidden = true;
  ui.connectView.hidden = false;
  ui.connect.disabled = false;
  showFormError(errorText);
  setViewerState('idle');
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
    showSessionError(text, { retryButton: true });
  };
  render();
  retry.tick = setInterval(render, 1000);
  retry.timer = setTimeout(() => {
    cancelRetry();
    if (lastCredentials) startSession(lastCredentials, { keepAttempts: true });
  }, delay);
}

function endSession(sayBye = true) {
  cancelRetry();
  stats.stop();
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
    iceServers: remoteSignaling ? PUBLIC_ICE_SERVERS : [],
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
    document.title = `${h.hostName || 'Host'} – Tessaran`;
  }));
  s.addEventListener('connectionstate', mine((ev) => {
    const st = ev.detail;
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
    // A quality chosen before (re)connecting applies to the new session too.
    if (chosenPreset) s.sendControl({ type: 'quality', preset: chosenPreset });
  }));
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
    session = null;
    if (detachInput) {
      detachInput();
      detachInput = null;
    }
    stats.stop();
    ui.video.srcObject = null;
    ui.health.textContent = '';
    if (ev.detail.opened && await serverReachable()) {
      if (lastCredentials !== credentials || session || !ui.connectView.hidden) return;
      setViewerState('replaced');
      setState('Sessione ceduta', 'bad');
      showSessionError(TEXT.replaced, { retryButton: true });
      ui.bannerRetry.textContent = 'Riprendi il controllo';
      return;
    }
    // Meanwhile the person may have left or connected again.
    if (lastCredentials !== credentials || session || !ui.connectView.hidden) return;
    setState('Riconnessione…', 'warn');
    scheduleRetry(reconnectDelay(retry.attempt++),
      ev.detail.opened ? TEXT.lost : TEXT.unreachable, 'reconnecting');
  }));
  s.addEventListener('error', mine((ev) => {
    session = null;
    if (detachInput) {
      detachInput();
      detachInput = null;
    }
    stats.stop();
    if (ev.detail.auth) {
      // Back to the form, where the PIN can be typed again.
      ui.video.srcObject = null;
      showForm(ev.detail.text);
      ui.pinRow.hidden = false;
      ui.pin.focus();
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
    onError: (text) => showSessionError(text),
    onRelease: () => {
      showToolbar(true);
      (compactQuery.matches ? ui.toolbarToggle : $('stats-toggle')).focus();
      showNotice('Tastiera restituita a questo dispositivo: clicca sullo schermo remoto per riprenderla.');
    },
    touchMode,
  });
  stats.start();
  s.start();
}

// The host's stream as it really is: the quality menu and the statistics say so.
function onStreamInfo(m) {
  lastStream = {
    preset: typeof m.preset === 'string' ? m.preset : '',
    fps: Number(m.fps) || 0,
    bitrate: typeof m.bitrate === 'string' ? m.bitrate : '',
    encoder: typeof m.encoder === 'string' ? m.encoder : '',
    width: Number(m.width) || 0,
    height: Number(m.height) || 0,
  };
  const known = [...ui.quality.options].some((o) => o.value === lastStream.preset);
  ui.quality.value = known ? lastStream.preset : '';
  updateQualityLabels();
  stats.stream(lastStream);
  // A new capture started: whatever failed before is over.
  if (window.tessaranViewer.state === 'capture_error') {
    showSessionError('');
    setViewerState('connected');
    setState(stateText('connected'), 'ok');
  }
}

function updateQualityLabels() {
  const hostOpt = ui.quality.querySelector('option[value=""]');
  if (lastStream && lastStream.preset === '') {
    hostOpt.textContent = `Impostazione dell'host (${lastStream.fps} fps, ${bitrateText(lastStream.bitrate)})`;
  } else if (lastStream) {
    // A "quality" message without a known preset gives the standard 60 fps at 10M.
    hostOpt.textContent = 'Standard (60 fps, 10 Mbit/s)';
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
  session?.sendControl({ type: 'quality', preset: ui.quality.value });
});

const reconnectNow = () => {
  ui.bannerRetry.textContent = 'Riprova ora';
  if (lastCredentials) startSession(lastCredentials, { keepAttempts: true });
};
ui.reconnect.addEventListener('click', reconnectNow);
ui.bannerRetry.addEventListener('click', reconnectNow);
ui.bannerClose.addEventListener('click', () => {
  ui.sessionError.hidden = true;
  ui.video.focus();
});
ui.noticeClose.addEventListener('click', () => { ui.notice.hidden = true; });

ui.disconnect.addEventListener('click', () => {
  endSession(true);
  showForm('');
});

// On a small screen the toolbar folds away again when the picture is touched.
ui.video.addEventListener('pointerdown', () => {
  if (compactQuery.matches) showToolbar(false);
});
// ... and after one of its buttons did its job.
ui.toolbarItems.addEventListener('click', (ev) => {
  if (compactQuery.matches && ev.target.closest('button')) showToolbar(false);
});
ui.toolbarToggle.addEventListener('click', () => {
  showToolbar(ui.toolbar.classList.contains('collapsed'));
});

ui.trackpadToggle.addEventListener('click', () => {
  touchMode = touchMode === 'trackpad' ? 'direct' : 'trackpad';
  ui.trackpadToggle.setAttribute('aria-pressed', String(touchMode === 'trackpad'));
  detachInput?.touch.setMode(touchMode);
  showNotice(touchMode === 'trackpad'
    ? 'Touchpad: trascina per muovere il puntatore, tocca per cliccare, tocca con due dita per il tasto destro, trascina con due dita per scorrere.'
    : 'Tocco diretto: tocca dove vuoi cliccare; due dita per il tasto destro e per scorrere, pizzica per ingrandire.');
});

const sendControl = (msg) => session?.sendControl(msg);
const stats = setupStatsOverlay(() => session?.pc ?? null);
const onRemoteClipboard = setupClipboard({
  send: sendControl,
  notice: (text) => showNotice(text),
  refocus: () => ui.video.focus(),
});
setupKeyboardPanel(sendControl);

// Leaving the page ends the session on the host at once.
window.addEventListener('pagehide', () => endSession(true));

const presetCode = params.get('code');
if (presetCode && normalizeCode(presetCode)) ui.code.value = formatCode(normalizeCode(presetCode));
loadInfo();
