// The viewer's input, sent to the host as control messages: one module per source (pointer.js,
// wheel.js, keyboard.js, touch.js), all mapping positions through screenmap.js. This file joins
// them: nothing stays held down on the host when the page loses the focus, and it adds the
// buttons of the toolbar that act on input (paste, full screen with the keyboard lock).
import { attachKeyboard, PASTE_MAX_CHARS, PASTE_TOO_LONG } from './keyboard.js';
import { listenerSet } from './listeners.js';
import { attachPointer } from './pointer.js';
import { screenMap } from './screenmap.js';
import { chord } from './textinput.js';
import { attachTouch } from './touch.js';
import { attachWheel } from './wheel.js';

export { isPasteCombo, isReleaseCombo, PASTE_MAX_CHARS } from './keyboard.js';
export { contentRect, toFraction } from './screenmap.js';
export { WHEEL_LINE_PX, wheelPixels } from './wheel.js';

// Wires the video element to send(msg), where msg is a control message object. Options:
//   paste:            a button that sends the local clipboard's text to the host;
//   fullscreen:       a button that toggles full screen;
//   fullscreenTarget: the element shown in full screen (default: the video);
//   onError(text):    told when the clipboard cannot be read;
//   onNotice(text):   told what a paste sent;
//   onRelease():      told when the person gave the keyboard back with Ctrl+Alt+Q;
//   touchMode:        "direct" (default) or "trackpad".
// Returns a function that releases what is held and removes every listener; it also carries
// touch: the gestures of the fingers (touch.setMode("direct" | "trackpad")), forget() and
// resetZoom().
export function attachInput(video, send, options = {}) {
  const listeners = listenerSet();
  const map = screenMap(video);
  const touch = attachTouch(video, send, map, listeners, options.touchMode ?? 'direct');
  const pointer = attachPointer(video, send, map, listeners);
  attachWheel(video, send, map, listeners, pointer.flush);
  const keyboard = attachKeyboard(video, send, listeners, {
    onNotice: options.onNotice,
    onError: options.onError,
    onReleaseCombo: () => {
      releaseAll();
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      navigator.keyboard?.unlock?.();
      video.blur();
      options.onRelease?.();
    },
  });

  // Whatever is held when the focus goes (another window, another tab, Alt+Tab on the viewer's
  // side) would otherwise stay pressed on the host: the release never comes to the page.
  const releaseAll = () => {
    keyboard.flushPaste();
    touch.release();
    keyboard.release();
    pointer.release();
  };
  listeners.on(video, 'blur', releaseAll);
  listeners.on(window, 'blur', releaseAll);
  listeners.on(window, 'pagehide', releaseAll);
  listeners.on(document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden') releaseAll();
  });

  // Keyboard Lock: in full screen, Escape, Alt+Tab and the system key go to the host instead of
  // the viewer's own system (holding Escape still leaves full screen).
  const fullscreenTarget = options.fullscreenTarget || video;
  const onFullscreenChange = () => {
    if (options.fullscreen) {
      options.fullscreen.textContent = document.fullscreenElement
        ? 'Esci da schermo intero'
        : 'Schermo intero';
    }
    const kb = navigator.keyboard;
    if (!kb || typeof kb.lock !== 'function') return;
    if (document.fullscreenElement && document.fullscreenElement.contains(video)) {
      kb.lock().catch(() => {});
      video.focus({ preventScroll: true });
    } else {
      kb.unlock();
    }
  };
  const onFullscreenClick = async () => {
    try {
      if (document.fullscreenElement) {
        await document.exitFullscreen();
      } else {
        await fullscreenTarget.requestFullscreen({ navigationUI: 'hide' });
      }
    } catch {
      options.onError?.('Schermo intero non disponibile in questo browser.');
    }
  };

  // The paste button: this device's clipboard text becomes the host's clipboard and is pasted
  // there with Ctrl+V. Reading the clipboard needs a secure page (https or localhost) and the
  // user's permission.
  const onPasteClick = async () => {
    let text;
    try {
      if (!navigator.clipboard?.readText) throw new Error('no clipboard');
      text = await navigator.clipboard.readText();
    } catch {
      options.onError?.(
        'Impossibile leggere gli appunti di questo dispositivo: il browser non lo ha permesso. ' +
          'Puoi premere Ctrl+V sullo schermo remoto.',
      );
      return;
    } finally {
      video.focus({ preventScroll: true });
    }
    if (!text) {
      options.onError?.('Gli appunti di questo dispositivo sono vuoti: niente da incollare.');
      return;
    }
    if (text.length > PASTE_MAX_CHARS) {
      options.onError?.(PASTE_TOO_LONG);
      return;
    }
    const sent = [{ type: 'clipboard_set', text }, ...chord('KeyV', ['ControlLeft'])].every((m) => send(m));
    options.onNotice?.(sent ? `Incollato sul PC remoto: ${[...text].length} caratteri.`
      : 'Non incollato: la connessione con il PC remoto non è attiva.');
  };

  listeners.on(document, 'fullscreenchange', onFullscreenChange);
  if (options.fullscreen) listeners.on(options.fullscreen, 'click', onFullscreenClick);
  if (options.paste) listeners.on(options.paste, 'click', onPasteClick);

  const detach = () => {
    releaseAll();
    keyboard.stop();
    pointer.stop();
    listeners.off();
    navigator.keyboard?.unlock?.();
    touch.resetZoom();
  };
  detach.touch = touch;
  // The channel to the host closed: what was held is released there by the host itself, and
  // nothing held here is to be released again later.
  detach.forget = () => {
    keyboard.forget();
    pointer.forget();
    touch.reset();
  };
  detach.resetZoom = touch.resetZoom;
  return detach;
}
