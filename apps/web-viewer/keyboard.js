// The keyboard on the picture: physical keys (KeyboardEvent.code) to the host, Ctrl+V as a paste
// of this device's text, and Ctrl+Alt+Q to give the keyboard back. The listeners sit on the
// video, so keys are taken only while it has the focus.
//
// Ctrl+V pastes this device's text on the host: the browser's paste event carries the text also
// where a page may not read the clipboard (plain http), so the V is held back until that event
// has put the text on the host's clipboard.

// The largest text a paste sends (the host refuses bigger clipboard messages anyway).
export const PASTE_MAX_CHARS = 256 * 1024;
export const PASTE_TOO_LONG = 'Testo troppo lungo per gli appunti del PC remoto: non incollato.';

// Whether a key press is the paste shortcut that the page turns into a paste on the host.
export function isPasteCombo(ev) {
  return ev.code === 'KeyV' && ev.ctrlKey && !ev.altKey && !ev.metaKey;
}

// Ctrl+Alt+Q gives the keyboard back to this device: nothing more goes to the host until the
// picture is clicked or focused again, and the toolbar shows.
export function isReleaseCombo(ev) {
  return ev.code === 'KeyQ' && ev.ctrlKey && ev.altKey && !ev.metaKey;
}

// Wires the keys of video to send(msg). Options: onReleaseCombo() when Ctrl+Alt+Q is pressed;
// onNotice(text) / onError(text) about a paste. Returns { flushPaste, release, forget, stop }:
// flushPaste() sends the held-back V, release() lets go of the keys held, forget() drops them
// and the V without telling the host, stop() drops the V.
export function attachKeyboard(video, send, listeners, options = {}) {
  const pressedKeys = new Set();
  // The V of a Ctrl+V, waiting for the paste event.
  let pasteTimer = 0;
  const flushPasteKey = () => {
    if (!pasteTimer) return;
    clearTimeout(pasteTimer);
    pasteTimer = 0;
    send({ type: 'key_down', code: 'KeyV' });
  };
  const stop = () => {
    clearTimeout(pasteTimer);
    pasteTimer = 0;
  };

  const onPaste = (ev) => {
    if (!pasteTimer) return;
    ev.preventDefault();
    const text = ev.clipboardData?.getData('text/plain') ?? '';
    if (text && text.length <= PASTE_MAX_CHARS) {
      if (send({ type: 'clipboard_set', text })) {
        options.onNotice?.(`Incollato sul PC remoto: ${[...text].length} caratteri da questo dispositivo.`);
      }
    } else if (text) {
      options.onError?.(PASTE_TOO_LONG);
    }
    flushPasteKey();
  };
  const onKeyDown = (ev) => {
    if (!ev.code || ev.isComposing) return;
    if (isPasteCombo(ev) && !ev.repeat) {
      // Not prevented: the browser then fires the paste event.
      pressedKeys.add(ev.code);
      clearTimeout(pasteTimer);
      pasteTimer = setTimeout(flushPasteKey, 50);
      return;
    }
    ev.preventDefault();
    if (isReleaseCombo(ev)) {
      options.onReleaseCombo?.();
      return;
    }
    pressedKeys.add(ev.code);
    send({ type: 'key_down', code: ev.code });
  };
  const onKeyUp = (ev) => {
    if (!ev.code || ev.isComposing) return;
    ev.preventDefault();
    if (ev.code === 'KeyV') flushPasteKey();
    pressedKeys.delete(ev.code);
    send({ type: 'key_up', code: ev.code });
  };

  listeners.on(video, 'keydown', onKeyDown);
  listeners.on(video, 'keyup', onKeyUp);
  listeners.on(document, 'paste', onPaste);

  return {
    flushPaste: flushPasteKey,
    release() {
      for (const code of pressedKeys) send({ type: 'key_up', code });
      pressedKeys.clear();
    },
    forget() {
      stop();
      pressedKeys.clear();
    },
    stop,
  };
}
