// The session's panels: the statistics overlay, the "Appunti" dialog and the on-screen
// keyboard. Each is wired to its elements once; send(msg) goes to the current session.
import { explainHealth, formatSummary, readSample, summarize } from './stats.js';
import { SPECIAL_KEYS, keyPress, textToMessages } from './textinput.js';

const $ = (id) => document.getElementById(id);

// "10M" -> "10 Mbit/s".
export function bitrateText(b) {
  const m = /^(\d+(?:\.\d+)?)([kKmM])?$/.exec(b || '');
  if (!m) return b || '?';
  return `${m[1]} ${m[2] && m[2].toLowerCase() === 'k' ? 'kbit/s' : 'Mbit/s'}`;
}

// Statistics, read once a second while the overlay is open. getPC() gives the current peer
// connection (or null); the figures are also kept in window.tessaranViewer.lastStats.
export function setupStatsOverlay(getPC) {
  const panel = $('stats');
  const toggle = $('stats-toggle');
  const list = $('stats-list');
  const health = $('stats-health');
  let timer = 0;
  let prev = null;
  let hadHealth = false;

  const sample = async () => {
    const pc = getPC();
    if (!pc) return;
    let reports;
    try {
      reports = await pc.getStats();
    } catch {
      return;
    }
    const cur = readSample([...reports.values()], performance.now());
    const s = summarize(prev, cur);
    prev = cur;
    window.tessaranViewer.lastStats = s;
    const dl = document.createDocumentFragment();
    for (const [k, v] of formatSummary(s)) {
      const dt = document.createElement('dt');
      dt.textContent = k;
      const dd = document.createElement('dd');
      dd.textContent = v;
      dl.append(dt, dd);
    }
    list.replaceChildren(dl);
    if (!hadHealth) health.textContent = 'Stato del PC remoto: in attesa del primo rapporto.';
  };
  const stop = () => {
    clearInterval(timer);
    timer = 0;
    prev = null;
  };
  const start = () => {
    stop();
    if (panel.hidden) return;
    sample();
    timer = setInterval(sample, 1000);
  };
  toggle.addEventListener('click', () => {
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute('aria-pressed', String(open));
    if (open) start();
    else stop();
  });
  return {
    start,
    stop,
    // The host's health report; returns the verdict in words.
    health(report) {
      hadHealth = true;
      const h = explainHealth(report);
      health.textContent = h.text;
      return h;
    },
    stream(s) {
      $('stats-stream').textContent = `Flusso del PC remoto: ${s.width}×${s.height}, ${s.fps} fps, ` +
        `${bitrateText(s.bitrate)}, encoder ${s.encoder}.`;
    },
  };
}

// Clipboard: the paste button only where the browser lets a page read the clipboard (https or
// this machine itself); the dialog works everywhere, both ways.
export function setupClipboard({ send, notice, refocus }) {
  const dialog = $('clipboard-dialog');
  const outgoing = $('clipboard-text');
  const incoming = $('remote-clipboard');
  const copy = $('remote-clipboard-copy');
  const secure = window.isSecureContext && !!navigator.clipboard;
  $('paste').hidden = !(secure && navigator.clipboard.readText);
  copy.hidden = !(secure && navigator.clipboard.writeText);
  $('clipboard').addEventListener('click', () => {
    outgoing.value = '';
    dialog.showModal();
  });
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(incoming.value);
      notice('Copiato negli appunti di questo dispositivo.');
    } catch {
      incoming.select();
      notice('Copia non permessa dal browser: il testo è selezionato, copialo a mano.');
    }
  });
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'send' && outgoing.value) {
      send({ type: 'clipboard_set', text: outgoing.value });
    }
    refocus();
  });
  // Text the host's clipboard now holds.
  return async (text) => {
    if (typeof text !== 'string') return;
    incoming.value = text;
    if (secure && navigator.clipboard.writeText && document.hasFocus()) {
      try {
        await navigator.clipboard.writeText(text);
        notice('Testo copiato dal PC remoto negli appunti di questo dispositivo.');
        return;
      } catch {
        // not allowed here: offered in the dialog instead
      }
    }
    notice('Il PC remoto ha copiato un testo: lo trovi in «Appunti…».');
  };
}

// The on-screen keyboard: a text field and the special keys.
export function setupKeyboardPanel(send) {
  const panel = $('keyboard-panel');
  const toggle = $('keyboard-toggle');
  const text = $('keyboard-text');
  const note = $('keyboard-note');
  for (const k of SPECIAL_KEYS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = k.label;
    if (k.name) b.setAttribute('aria-label', k.name);
    b.addEventListener('click', () => {
      for (const m of keyPress(k.code)) send(m);
    });
    $('special-keys').append(b);
  }
  toggle.addEventListener('click', () => {
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute('aria-pressed', String(open));
    if (open) text.focus();
  });
  $('keyboard-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const { messages, pasted } = textToMessages(text.value);
    if (!messages.length) return;
    for (const m of messages) send(m);
    text.value = '';
    note.textContent = pasted
      ? 'Inviato incollandolo (Ctrl+V) dagli appunti del PC remoto.'
      : 'Inviato come tasti.';
  });
}
