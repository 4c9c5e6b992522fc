// The mouse wheel and the touchpad's scrolling on the picture, as the host's wheel deltas.

// Pixels per wheel "line" (deltaMode 1): three lines, one notch of a classic wheel, make the
// host's 120.
export const WHEEL_LINE_PX = 40;

// A wheel event's deltas in pixels, whatever unit the browser reported them in; a "page" is
// the size of the picture.
export function wheelPixels(deltaX, deltaY, deltaMode, pageWidth, pageHeight) {
  if (deltaMode === 1) return { deltaX: deltaX * WHEEL_LINE_PX, deltaY: deltaY * WHEEL_LINE_PX };
  if (deltaMode === 2) {
    return { deltaX: deltaX * (pageWidth || 800), deltaY: deltaY * (pageHeight || 600) };
  }
  return { deltaX, deltaY };
}

// Wires the wheel on video to send(msg); before(), when given, runs first (the pointer's
// waiting move goes out before the wheel, so the host scrolls where the pointer is).
export function attachWheel(video, send, map, listeners, before = () => {}) {
  listeners.on(video, 'wheel', (ev) => {
    ev.preventDefault();
    before();
    const rect = map.rect();
    const d = wheelPixels(ev.deltaX, ev.deltaY, ev.deltaMode, rect.width, rect.height);
    if (!d.deltaX && !d.deltaY) return;
    send({ type: 'mouse_wheel', deltaX: d.deltaX, deltaY: d.deltaY });
  }, { passive: false });
}
