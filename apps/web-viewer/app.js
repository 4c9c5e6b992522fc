// The viewer page: the connection form, then the remote screen with its toolbar.
import { formatCode, normalizeCode } from './code.js';
import { attachInput } from './input.js';
import { PUBLIC_ICE_SERVERS, ViewerSession, localSignalingURL, stateText } from './session.js';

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
  state: $('conn-state'),
  health: $('health'),
  quality: $('quality'),
  clipboard: $('clipboard'),
  clipboardDialog: $('clipboard-dialog'),
  clipboardText: $('clipboard-text'),
  reconnect: $('reconnect'),
  disconnect: $('disconnect'),
  sessionError: $('session-error'),
};

const params = new URLSearchParams(window.location.search);
// A remote signalling service can be named with ?signaling=wss://...; by default the page's
// own host is the signalling server (local mode).
const remoteSignaling = params.get('signaling');
let info = null;
let session = null;
let detachInput = null;
let lastCredentials = null;

// The viewer's state, for people and for automated checks.
window.tessaranViewer = {
  get session() {
    return session;
  },
  get pc() {
    return session?.pc ?? null;
  },
  state: 'idle',
};

function showFormError(text) {
  ui.formError.textContent = text;
  ui.formError.hidden = !text;
}

function showSessionError(text) {
  ui.sessionError.textContent = text;
  ui.sessionError.hidden = !text;
}

function setState(text, kind = '') {
  ui.state.textContent = text;
  ui.state.className = `badge ${kind}`;
}

async function loadInfo() {
  try {
    const res = await fetch('/api/info', { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    info = await res.json();
    ui.pinRow.hidden = !info.pinRequired;
    ui.pin.required = !!info.pinRequired;
    ui.hostInfo.textContent =
      `Schermo ${info.width}×${info.height}, ${info.fps} fps, encoder ${info.encoder}.`;
  } catch {
    // Served from elsewhere (remote mode): the PIN is asked for just in case.
    info = null;
    ui.pinRow.hidden = false;
    ui.hostInfo.textContent = '';
  }
}

function showForm(errorText = '') {
  ui.sessionView.hidden = true;
  ui.connectView.hidden = false;
  ui.connect.disabled = false;
  showFormError(errorText);
  window.tessaranViewer.state = 'idle';
}

function endSession(sayBye = true) {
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

function startSession(credentials) {
  endSession();
  lastCredentials = credentials;
  showSessionError('');
  setState('Collegamento…');
  ui.health.textContent = '';
  ui.connectView.hidden = true;
  ui.sessionView.hidden = false;
  window.tessaranViewer.state = 'connecting';

  const s = new ViewerSession({
    signalingURL: remoteSignaling || localSignalingURL(),
    code: credentials.code,
    pin: credentials.pin,
    iceServers: remoteSignaling ? PUBLIC_ICE_SERVERS : [],
  });
  session = s;
  s.addEventListener('status', (ev) => {
    if (session !== s) return;
    setState(ev.detail.text);
  });
  s.addEventListener('hostinfo', (ev) => {
    if (session !== s) return;
    const h = ev.detail;
    document.title = `${h.hostName || 'Host'} – Tessaran`;
  });
  s.addEventListener('connectionstate', (ev) => {
    if (session !== s) return;
    const st = ev.detail;
    window.tessaranViewer.state = st;
    setState(stateText(st), st === 'connected' ? 'ok' : st === 'connecting' ? 'warn' : 'bad');
  });
  s.addEventListener('stream', (ev) => {
    if (session !== s) return;
    ui.video.srcObject = ev.detail;
    ui.video.play().catch(() => {});
    ui.video.focus();
  });
  s.addEventListener('controlopen', () => {
    if (session !== s) return;
    // A quality chosen before (re)connecting applies to the new session too.
    if (ui.quality.value !== 'balanced') s.sendControl({ type: 'quality', preset: ui.quality.value });
  });
  s.addEventListener('health', (ev) => {
    if (session !== s) return;
    const h = ev.detail;
    const verdict = { ok: 'OK', warn: 'Attenzione', critical: 'Critico' }[h.status] ?? h.status;
    ui.health.textContent =
      `Host: ${verdict} · CPU ${h.cpuPercent ?? '?'}% · RAM ${h.ramPercent ?? '?'}%`;
  });
  s.addEventListener('error', (ev) => {
    if (session !== s) return;
    session = null;
    if (detachInput) {
      detachInput();
      detachInput = null;
    }
    window.tessaranViewer.state = 'error';
    if (ev.detail.auth) {
      // Back to the form, where the PIN can be typed again.
      ui.video.srcObject = null;
      showForm(ev.detail.text);
      ui.pinRow.hidden = false;
      ui.pin.focus();
      return;
    }
    setState('Disconnesso', 'bad');
    showSessionError(ev.detail.text);
  });
  detachInput = attachInput(ui.video, (msg) => session?.sendControl(msg), {
    paste: $('paste'),
    fullscreen: $('fullscreen'),
    fullscreenTarget: ui.sessionView,
    onError: showSessionError,
  });
  s.start();
}

ui.form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const code = normalizeCode(ui.code.value);
  if (!code) {
    showFormError('Il codice host deve avere nove cifre (ad esempio 123-456-789).');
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
  session?.sendControl({ type: 'quality', preset: ui.quality.value });
});

ui.reconnect.addEventListener('click', () => {
  if (lastCredentials) startSession(lastCredentials);
});

ui.disconnect.addEventListener('click', () => {
  endSession(true);
  showForm('');
});

ui.clipboard.addEventListener('click', () => {
  ui.clipboardText.value = '';
  ui.clipboardDialog.showModal();
});

ui.clipboardDialog.addEventListener('close', () => {
  if (ui.clipboardDialog.returnValue === 'send' && ui.clipboardText.value) {
    session?.sendControl({ type: 'clipboard_set', text: ui.clipboardText.value });
  }
  ui.video.focus();
});

// Leaving the page ends the session on the host at once.
window.addEventListener('pagehide', () => endSession(true));

const presetCode = params.get('code');
if (presetCode && normalizeCode(presetCode)) ui.code.value = formatCode(normalizeCode(presetCode));
loadInfo();
