// The mouse (and pen) on the picture: moves, the host's three buttons, and what stays pressed.
// Fingers are touch.js's; this module leaves their pointer events alone.

// The buttons the host knows: 0 left, 1 middle, 2 right.
const HOST_BUTTONS = new Set([0, 1, 2]);

// Wires the mouse on video to send(msg) through map (screenmap.js), adding its listeners to
// listeners (listeners.js). Returns { flush, release, forget, stop }: flush() sends the move
// still waiting for its frame, release() lets go of the buttons held, forget() drops them
// without telling the host, stop() cancels the waiting move.
export function attachPointer(video, send, map, listeners) {
  const pressedButtons = new Set();
  let lastPos = { x: 0.5, y: 0.5 };
  let pendingMove = null;
  let frame = 0;
  const isFinger = (ev) => ev.pointerType === 'touch';

  const position = (ev) => {
    lastPos = map.at(ev.clientX, ev.clientY);
    return lastPos;
  };

  // Moves go out at most once per frame; a button or wheel event sends the pending one first so
  // the host sees them in order.
  const flush = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    if (pendingMove) send({ type: 'mouse_move', x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  };
  const onMove = (ev) => {
    if (isFinger(ev)) return;
    pendingMove = position(ev);
    if (!frame) frame = requestAnimationFrame(flush);
  };
  const onDown = (ev) => {
    if (isFinger(ev)) return;
    ev.preventDefault();
    video.focus({ preventScroll: true });
    if (!HOST_BUTTONS.has(ev.button)) return;
    // Keeps the pointer's events while a button is down, also outside the picture.
    try {
      video.setPointerCapture(ev.pointerId);
    } catch {
      // An inactive pointer cannot be captured; the press still goes out.
    }
    flush();
    pressedButtons.add(ev.button);
    send({ type: 'mouse_down', button: ev.button, ...position(ev) });
  };
  const onUp = (ev) => {
    if (isFinger(ev)) return;
    ev.preventDefault();
    if (!HOST_BUTTONS.has(ev.button)) return;
    flush();
    pressedButtons.delete(ev.button);
    send({ type: 'mouse_up', button: ev.button, ...position(ev) });
  };
  // The browser's back and forward buttons would leave the page.
  const onMouseUp = (ev) => {
    if (ev.button === 3 || ev.button === 4) ev.preventDefault();
  };

  listeners.on(video, 'pointermove', onMove);
  listeners.on(video, 'pointerdown', onDown);
  listeners.on(video, 'pointerup', onUp);
  listeners.on(video, 'mouseup', onMouseUp);
  listeners.on(video, 'contextmenu', (ev) => ev.preventDefault());

  return {
    flush,
    release() {
      for (const button of pressedButtons) send({ type: 'mouse_up', button, ...lastPos });
      pressedButtons.clear();
    },
    forget() {
      pressedButtons.clear();
    },
    stop() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      pendingMove = null;
    },
  };
}
