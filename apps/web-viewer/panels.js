// The session's panels: the statistics overlay, the "Appunti" dialog and the on-screen
// keyboard. Each is wired to its elements once; send(msg) goes to the current session.
import { explainHealth, formatSummary, readSample, summarize } from './stats.js';
import { TEXT } from './status.js';
import {
  CTRL_ALT_DEL, FUNCTION_KEYS, MODIFIER_KEYS, SPECIAL_KEYS, chord, textChord, textToMessages,
} from './textinput.js';

const $ = (id) => document.getElementById(id);

// "10M" -> "10 Mbit/s".
export function bitrateText(b) {
  const m = /^(\d+(?:\.\d+)?)([kKmM])?$/.exec(b || '');
  if (!m) return b || '?';
  return `${m[1].replace('.', ',')} ${m[2] && m[2].toLowerCase() === 'k' ? 'kbit/s' : 'Mbit/s'}`;
}

// Statistics, read once a second while a session runs: the overlay shows them when it is open,
// and report(figures, sample) gets each one (the viewer sends them to the host). getPC() gives
// the current peer connection (or null); the figures are also kept in
// window.tessaranViewer.lastStats.
export function setupStatsOverlay(getPC, report = () => {}) {
  const panel = $('stats');
  const toggle = $('stats-toggle');
  const list = $('stats-list');
  const health = $('stats-health');
  let timer = 0;
  let prev = null;
  let hadHealth = false;

  const render = (s) => {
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
    const first = !prev;
    prev = cur;
    window.tessaranViewer.lastStats = s;
    if (!panel.hidden) render(s);
    if (!first) report(s, cur);
  };
  const stop = () => {
    clearInterval(timer);
    timer = 0;
    prev = null;
  };
  const start = () => {
    stop();
    sample();
    timer = setInterval(sample, 1000);
  };
  toggle.addEventListener('click', () => {
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute('aria-pressed', String(open));
    if (open && window.tessaranViewer.lastStats) render(window.tessaranViewer.lastStats);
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
        `${bitrateText(s.bitrate)}, encoder ${s.encoder}${s.source ? `, cattura ${s.source}` : ''}.`;
    },
  };
}

// Copies text to this device's clipboard. A page on plain http (not a secure context) has no
// navigator.clipboard, but a copy made from a click still works through the selection.
export async function copyToDevice(text) {
  if (window.isSecureContext && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // refused: the selection below may still work
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// Clipboard. Reading this device's clipboard from a button needs a secure page (https, or the
// viewer opened on the host itself); elsewhere the paste button is left out, the page says why
// in one line, and Ctrl+V on the remote screen does the same job (a paste event carries the
// text everywhere). Copying to this device works everywhere from a click. send(msg) returns
// whether the message went out; notice(text, action) tells the person.
export function setupClipboard({ send, notice, refocus }) {
  const dialog = $('clipboard-dialog');
  const outgoing = $('clipboard-text');
  const incoming = $('remote-clipboard');
  const copy = $('remote-clipboard-copy');
  const why = $('clipboard-why');
  const secure = window.isSecureContext && !!navigator.clipboard?.readText;
  $('paste').hidden = !secure;
  why.hidden = secure;
  $('clipboard').addEventListener('click', () => {
    outgoing.value = '';
    dialog.showModal();
  });
  const copyIncoming = async () => {
    if (await copyToDevice(incoming.value)) {
      notice('Copiato negli appunti di questo dispositivo.');
    } else {
      incoming.select();
      notice('Il browser non permette la copia: il testo è selezionato nel riquadro «Appunti», copialo a mano.');
    }
  };
  copy.addEventListener('click', copyIncoming);
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'send') {
      if (!outgoing.value) {
        notice('Niente da inviare: il riquadro «Verso il PC remoto» era vuoto.');
      } else if (send({ type: 'clipboard_set', text: outgoing.value })) {
        notice('Testo messo negli appunti del PC remoto: incollalo lì con Ctrl+V.');
      } else {
        notice('Testo non inviato: la connessione con il PC remoto non è attiva.');
      }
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
        // not allowed without a click: offered below
      }
    }
    notice('Il PC remoto ha copiato un testo.', { label: 'Copia su questo dispositivo', run: copyIncoming });
  };
}

// The on-screen keyboard: a text field, the modifiers (toggles held for the next key), the
// special keys, F1-F12 and Ctrl+Alt+Canc. send(msg) returns whether the message went out.
export function setupKeyboardPanel(send) {
  const panel = $('keyboard-panel');
  const toggle = $('keyboard-toggle');
  const text = $('keyboard-text');
  const note = $('keyboard-note');
  const held = new Map();
  const say = (t) => {
    note.textContent = t;
  };
  const sendAll = (messages) => messages.every((m) => send(m));
  const mods = () => [...held.keys()];
  const clearMods = () => {
    for (const b of held.values()) b.setAttribute('aria-pressed', 'false');
    held.clear();
  };
  const addKey = (k, parent, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = k.label;
    b.dataset.sends = '';
    if (k.name) b.setAttribute('aria-label', k.name);
    b.addEventListener('click', () => onClick(b));
    $(parent).append(b);
    return b;
  };
  const pressKey = (code, label) => {
    const withMods = mods();
    const names = [...held.values()].map((b) => b.textContent);
    clearMods();
    if (!sendAll(chord(code, withMods))) {
      say(TEXT.notSent);
      return;
    }
    say(`Premuto ${[...names, label].join('+')}.`);
  };
  for (const k of MODIFIER_KEYS) {
    addKey(k, 'modifier-keys', (b) => {
      if (held.has(k.code)) {
        held.delete(k.code);
        b.setAttribute('aria-pressed', 'false');
      } else {
        held.set(k.code, b);
        b.setAttribute('aria-pressed', 'true');
      }
      say(held.size ? `${[...held.values()].map((x) => x.textContent).join('+')} attivo per il prossimo tasto.` : '');
    }).setAttribute('aria-pressed', 'false');
  }
  for (const k of SPECIAL_KEYS) addKey(k, 'special-keys', () => pressKey(k.code, k.label));
  for (const k of FUNCTION_KEYS) addKey(k, 'function-keys', () => pressKey(k.code, k.label));
  addKey({ label: 'Ctrl+Alt+Canc' }, 'special-keys', () => {
    clearMods();
    say(sendAll(CTRL_ALT_DEL) ? 'Premuto Ctrl+Alt+Canc.' : TEXT.notSent);
  }).classList.add('cad');
  // F1-F12 take a row of their own, shown on demand.
  const fkeys = $('function-keys');
  const fn = addKey({ label: 'F1–F12', name: 'Mostra i tasti funzione F1-F12' }, 'special-keys', () => {
    fkeys.hidden = !fkeys.hidden;
    fn.setAttribute('aria-expanded', String(!fkeys.hidden));
  });
  delete fn.dataset.sends;
  fn.setAttribute('aria-expanded', 'false');
  fn.setAttribute('aria-controls', 'function-keys');
  toggle.addEventListener('click', () => {
    const open = panel.hidden;
    panel.hidden = !open;
    toggle.setAttribute('aria-pressed', String(open));
    if (open) text.focus();
  });
  text.addEventListener('input', () => say(''));
  $('keyboard-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const value = text.value;
    if (!value) {
      say('Niente da inviare: scrivi prima un testo nel campo.');
      return;
    }
    const combo = textChord(value, mods());
    if (combo) {
      const names = [...held.values()].map((b) => b.textContent);
      clearMods();
      if (!sendAll(combo)) {
        say(TEXT.notSent);
        return;
      }
      text.value = '';
      say(`Premuto ${[...names, value.toUpperCase()].join('+')}.`);
      return;
    }
    const { messages, pasted } = textToMessages(value);
    if (!sendAll(messages)) {
      say(TEXT.notSent);
      return;
    }
    clearMods();
    text.value = '';
    say(pasted
      ? `Inviato: ${[...value].length} caratteri incollati con Ctrl+V dagli appunti del PC remoto.`
      : `Inviato: ${[...value].length} caratteri come tasti.`);
  });
}
