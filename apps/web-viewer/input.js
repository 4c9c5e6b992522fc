// The viewer's mouse, wheel and keyboard on the video, sent as control messages.

// The rectangle the picture occupies inside the element (object-fit: contain leaves bars).
export function contentRect(elRect, videoWidth, videoHeight) {
  if (!videoWidth || !videoHeight) return elRect;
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

// The pointer as fractions of the remote screen, clamped to [0, 1].
export function toFraction(clientX, clientY, rect) {
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return {
    x: clamp((clientX - rect.left) / (rect.width || 1)),
    y: clamp((clientY - rect.top) / (rect.height || 1)),
  };
}

// Wires the video element to send(msg). Returns a function that removes every listener.
export function attachInput(video, send) {
  const pressedKeys = new Set();
  let pendingMove = null;
  let frame = 0;

  const position = (ev) => {
    const rect = contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    return toFraction(ev.clientX, ev.clientY, rect);
  };

  const onMove = (ev) => {
    pendingMove = position(ev);
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (pendingMove) send({ type: 'mouse_move', ...pendingMove });
      pendingMove = null;
    });
  };
  const onDown = (ev) => {
    video.focus();
    ev.preventDefault();
    send({ type: 'mouse_down', button: ev.button, ...position(ev) });
  };
  const onUp = (ev) => {
    ev.preventDefault();
    send({ type: 'mouse_up', button: ev.button, ...position(ev) });
  };
  const onWheel = (ev) => {
    ev.preventDefault();
    // Lines and pages as pixels, like most pages see them.
    const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 800 : 1;
    send({ type: 'mouse_wheel', deltaX: ev.deltaX * unit, deltaY: ev.deltaY * unit });
  };
  const onKeyDown = (ev) => {
    if (!ev.code) return;
    ev.preventDefault();
    pressedKeys.add(ev.code);
    send({ type: 'key_down', code: ev.code });
  };
  const onKeyUp = (ev) => {
    if (!ev.code) return;
    ev.preventDefault();
    pressedKeys.delete(ev.code);
    send({ type: 'key_up', code: ev.code });
  };
  // Keys still held when the video loses focus would stay pressed on the host.
  const onBlur = () => {
    for (const code of pressedKeys) send({ type: 'key_up', code });
    pressedKeys.clear();
  };
  const onContextMenu = (ev) => ev.preventDefault();

  video.addEventListener('pointermove', onMove);
  video.addEventListener('pointerdown', onDown);
  video.addEventListener('pointerup', onUp);
  video.addEventListener('wheel', onWheel, { passive: false });
  video.addEventListener('keydown', onKeyDown);
  video.addEventListener('keyup', onKeyUp);
  video.addEventListener('blur', onBlur);
  video.addEventListener('contextmenu', onContextMenu);
  return () => {
    onBlur();
    if (frame) cancelAnimationFrame(frame);
    video.removeEventListener('pointermove', onMove);
    video.removeEventListener('pointerdown', onDown);
    video.removeEventListener('pointerup', onUp);
    video.removeEventListener('wheel', onWheel);
    video.removeEventListener('keydown', onKeyDown);
    video.removeEventListener('keyup', onKeyUp);
    video.removeEventListener('blur', onBlur);
    video.removeEventListener('contextmenu', onContextMenu);
  };
}
