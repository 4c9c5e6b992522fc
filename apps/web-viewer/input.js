// The viewer's mouse, wheel, keyboard and clipboard, sent to the host as control messages.
//
// Pointer positions are fractions of the picture actually shown (the bars that object-fit:
// contain leaves around it are not part of the remote screen), keys are physical keys
// (KeyboardEvent.code), and nothing stays held down on the host when the page loses the focus.
// Fingers go through the touch gestures (touch.js).
//
// Ctrl+V on the picture pastes this device's text on the host: the browser's paste event
// carries the text also where a page may not read the clipboard (plain http), so the V is held
// back until that event has put the text on the host's clipboard.
import { chord } from './textinput.js';
import { TouchGestures, zoomView } from './touch.js';

// The largest text a paste sends (the host refuses bigger clipboard messages anyway).
export const PASTE_MAX_CHARS = 256 * 1024;

// Whether a key press is the paste shortcut that the page turns into a paste on the host.
export function isPasteCombo(ev) {
  return ev.code === 'KeyV' && ev.ctrlKey && !ev.altKey && !ev.metaKey;
}

// Ctrl+Alt+Q gives the keyboard back to this device: nothing more goes to the host until the
// picture is clicked or focused again, and the toolbar shows.
export function isReleaseCombo(ev) {
  return ev.code === 'KeyQ' && ev.ctrlKey && ev.altKey && !ev.metaKey;
}

// Pixels per wheel "line" (deltaMode 1): three lines, one notch of a classic wheel, make the
// host's 120.
export const WHEEL_LINE_PX = 40;

// The rectangle the picture occupies inside the element (object-fit: contain leaves bars).
export function contentRect(elRect, videoWidth, videoHeight) {
  if (!videoWidth || !videoHeight || !elRect.width || !elRect.height) return elRect;
  const scale = Math.min(elRect.width / videoWidth, elRect.height / videoHeight);
  const w = videoWidth * scale;
  const h = videoHeight * scale;
  return {
    left: elRect.left + (elRect.width - w) / 2,
    top: elRect.top + (elRect.height - h) / 2,
    width: w,
    height: h,
  };
}

// A point as fractions of rect, clamped to [0, 1].
export function toFraction(clientX, clientY, rect) {
  const clamp = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
  return {
    x: clamp((clientX - rect.left) / rect.width),
    y: clamp((clientY - rect.top) / rect.height),
  };
}

// A wheel event's deltas in pixels, whatever unit the browser reported them in; a "page" is
// the size of the picture.
export function wheelPixels(deltaX, deltaY, deltaMode, pageWidth, pageHeight) {
  if (deltaMode === 1) return { deltaX: deltaX * WHEEL_LINE_PX, deltaY: deltaY * WHEEL_LINE_PX };
  if (deltaMode === 2) {
    return { deltaX: deltaX * (pageWidth || 800), deltaY: deltaY * (pageHeight || 600) };
  }
  return { deltaX, deltaY };
}

// The buttons the host knows: 0 left, 1 middle, 2 right.
const HOST_BUTTONS = new Set([0, 1, 2]);

// Wires the video element to send(msg), where msg is a control message object. Options:
//   paste:            a button that sends the local clipboard's text to the host;
//   fullscreen:       a button that toggles full screen;
//   fullscreenTarget: the element shown in full screen (default: the video);
//   onError(text):    told when the clipboard cannot be read;
//   onNotice(text):   told what a paste sent;
//   onRelease():      told when the person gave the keyboard back with Ctrl+Alt+Q.
// Returns a function that releases what is held and removes every listener; it also carries
// touch: the gestures of the fingers (touch.setMode("direct" | "trackpad")) and resetZoom().
export function attachInput(video, send, options = {}) {
  const pressedKeys = new Set();
  const pressedButtons = new Set();
  let lastPos = { x: 0.5, y: 0.5 };
  let pendingMove = null;
  let frame = 0;
  const listeners = [];
  const on = (target, type, fn, opts) => {
    target.addEventListener(type, fn, opts);
    listeners.push(() => target.removeEventListener(type, fn, opts));
  };

  // The view zoomed by pinching: a transform on the video, which getBoundingClientRect()
  // follows, so positions stay right.
  let view = { scale: 1, tx: 0, ty: 0 };
  const applyView = () => {
    video.style.transformOrigin = '0 0';
    video.style.transform = view.scale === 1 ? '' : `translate(${view.tx}px, ${view.ty}px) scale(${view.scale})`;
  };
  const touch = new TouchGestures({
    send,
    mode: options.touchMode ?? 'direct',
    toFraction: (cx, cy) => {
      const rect = contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
      return toFraction(cx, cy, rect);
    },
    rect: () => contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight),
    zoom: (factor, cx, cy, dx, dy) => {
      const box = video.parentElement?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };
      view = zoomView(view, factor, cx - box.left, cy - box.top, dx, dy, box.width, box.height);
      applyView();
    },
  });

  const position = (ev) => {
    const rect = contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    lastPos = toFraction(ev.clientX, ev.clientY, rect);
    return lastPos;
  };

  // Moves go out at most once per frame; a button or wheel event sends the pending one first so
  // the host sees them in order.
  const flushMove = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    if (pendingMove) send({ type: 'mouse_move', x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  };
  const onMove = (ev) => {
    if (ev.pointerType === 'touch') {
      touch.move(ev);
      return;
    }
    pendingMove = position(ev);
    if (!frame) frame = requestAnimationFrame(flushMove);
  };
  const onDown = (ev) => {
    ev.preventDefault();
    video.focus({ preventScroll: true });
    if (ev.pointerType === 'touch') {
      touch.down(ev);
      return;
    }
    if (!HOST_BUTTONS.has(ev.button)) return;
    // Keeps the pointer's events while a button is down, also outside the picture.
    try {
      video.setPointerCapture(ev.pointerId);
    } catch {
      // An inactive pointer cannot be captured; the press still goes out.
    }
    flushMove();
    pressedButtons.add(ev.button);
    send({ type: 'mouse_down', button: ev.button, ...position(ev) });
  };
  const onUp = (ev) => {
    ev.preventDefault();
    if (ev.pointerType === 'touch') {
      touch.up(ev);
      return;
    }
    if (!HOST_BUTTONS.has(ev.button)) return;
    flushMove();
    pressedButtons.delete(ev.button);
    send({ type: 'mouse_up', button: ev.button, ...position(ev) });
  };
  // The browser's back and forward buttons would leave the page.
  const onMouseUp = (ev) => {
    if (ev.button === 3 || ev.button === 4) ev.preventDefault();
  };
  const onWheel = (ev) => {
    ev.preventDefault();
    flushMove();
    const rect = contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    const d = wheelPixels(ev.deltaX, ev.deltaY, ev.deltaMode, rect.width, rect.height);
    if (!d.deltaX && !d.deltaY) return;
    send({ type: 'mouse_wheel', deltaX: d.deltaX, deltaY: d.deltaY });
  };

  // The listeners sit on the video, so keys are taken only while it has the focus.
  // The V of a Ctrl+V, waiting for the paste event.
  let pasteTimer = 0;
  const flushPasteKey = () => {
    if (!pasteTimer) return;
    clearTimeout(pasteTimer);
    pasteTimer = 0;
    send({ type: 'key_down', code: 'KeyV' });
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
      options.onError?.('Testo troppo lungo per gli appunti del PC remoto: non incollato.');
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
      releaseAll();
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      navigator.keyboard?.unlock?.();
      video.blur();
      options.onRelease?.();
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

  // Whatever is held when the focus goes (another window, another tab, Alt+Tab on the viewer's
  // side) would otherwise stay pressed on the host: the release never comes to the page.
  const releaseAll = () => {
    flushPasteKey();
    touch.release();
    for (const code of pressedKeys) send({ type: 'key_up', code });
    pressedKeys.clear();
    for (const button of pressedButtons) send({ type: 'mouse_up', button, ...lastPos });
    pressedButtons.clear();
  };
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') releaseAll();
  };
  const onContextMenu = (ev) => ev.preventDefault();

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
      options.onError?.('Testo troppo lungo per gli appunti del PC remoto: non incollato.');
      return;
    }
    const sent = [{ type: 'clipboard_set', text }, ...chord('KeyV', ['ControlLeft'])].every((m) => send(m));
    options.onNotice?.(sent ? `Incollato sul PC remoto: ${[...text].length} caratteri.`
      : 'Non incollato: la connessione con il PC remoto non è attiva.');
  };

  video.style.touchAction = 'none';
  on(video, 'pointermove', onMove);
  on(video, 'pointerdown', onDown);
  on(video, 'pointerup', onUp);
  on(video, 'pointercancel', (ev) => {
    if (ev.pointerType === 'touch') touch.up(ev, true);
  });
  on(video, 'mouseup', onMouseUp);
  on(video, 'wheel', onWheel, { passive: false });
  on(video, 'keydown', onKeyDown);
  on(video, 'keyup', onKeyUp);
  on(video, 'blur', releaseAll);
  on(video, 'contextmenu', onContextMenu);
  on(window, 'blur', releaseAll);
  on(window, 'pagehide', releaseAll);
  on(document, 'visibilitychange', onVisibility);
  on(document, 'fullscreenchange', onFullscreenChange);
  on(document, 'paste', onPaste);
  if (options.fullscreen) on(options.fullscreen, 'click', onFullscreenClick);
  if (options.paste) on(options.paste, 'click', onPasteClick);

  const detach = () => {
    releaseAll();
    clearTimeout(pasteTimer);
    pasteTimer = 0;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    pendingMove = null;
    for (const off of listeners) off();
    listeners.length = 0;
    navigator.keyboard?.unlock?.();
    view = { scale: 1, tx: 0, ty: 0 };
    applyView();
  };
  detach.touch = touch;
  // The channel to the host closed: what was held is released there by the host itself, and
  // nothing held here is to be released again later.
  detach.forget = () => {
    clearTimeout(pasteTimer);
    pasteTimer = 0;
    pressedKeys.clear();
    pressedButtons.clear();
    touch.reset();
  };
  detach.resetZoom = () => {
    view = { scale: 1, tx: 0, ty: 0 };
    applyView();
  };
  return detach;
}
