// Fingers on the picture, turned into the host's mouse and wheel, and pinch zoom of the view.
//
// Two modes:
//   "direct":   the finger is the pointer: a tap clicks where it lands, a drag holds the left
//               button;
//   "trackpad": the picture is a touchpad: a finger moves the pointer relative to where it is,
//               a tap clicks there.
// In both, a two-finger tap is a right click, two fingers moving together scroll, and two
// fingers moving apart or together zoom the view (and move it with them).

export const TAP_MAX_MS = 350;
export const TAP_SLOP_PX = 10;
// Pixels of finger travel per unit of wheel delta (120 is one notch of a classic wheel).
export const SCROLL_GAIN = 2;
// How much faster than the finger the pointer moves in trackpad mode.
export const TRACKPAD_GAIN = 1.6;
const PINCH_START_PX = 24;

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// A zoomed view ({ scale, tx, ty }, translation in CSS pixels of a box width x height) after
// scaling by factor around (cx, cy) and moving by (dx, dy). The scale stays within 1..maxScale
// and the picture keeps covering the box.
export function zoomView(view, factor, cx, cy, dx, dy, width, height, maxScale = 5) {
  const scale = Math.min(maxScale, Math.max(1, view.scale * (Number.isFinite(factor) ? factor : 1)));
  const k = scale / view.scale;
  let tx = cx - (cx - view.tx) * k + dx;
  let ty = cy - (cy - view.ty) * k + dy;
  tx = Math.min(0, Math.max(width - width * scale, tx));
  ty = Math.min(0, Math.max(height - height * scale, ty));
  return { scale, tx, ty };
}

export class TouchGestures {
  // options: send(msg); toFraction(clientX, clientY) -> {x, y} on the remote screen;
  // rect() -> {width, height} of the picture shown; zoom(factor, cx, cy, dx, dy);
  // mode: "direct" or "trackpad".
  constructor(options) {
    this.o = options;
    this.mode = options.mode ?? 'direct';
    this.pos = { x: 0.5, y: 0.5 };
    this.fingers = new Map();
    this.reset();
  }

  reset() {
    this.fingers.clear();
    this.gesture = null; // null, "one", "drag", "two", "scroll", "pinch"
    this.t0 = 0;
    this.maxFingers = 0;
    this.scrollRest = { x: 0, y: 0 };
    this.last2 = null;
    this.startPair = null;
    this.twoPos = null;
  }

  setMode(mode) {
    this.release();
    this.mode = mode;
  }

  // Lets go of a button held by a drag (the page lost the fingers or the mode changed).
  release() {
    if (this.gesture === 'drag') this.o.send({ type: 'mouse_up', button: 0, ...this.pos });
    this.reset();
  }

  down(ev) {
    if (this.fingers.size === 0) {
      this.reset();
      this.t0 = ev.timeStamp;
    }
    this.fingers.set(ev.pointerId, { x0: ev.clientX, y0: ev.clientY, x: ev.clientX, y: ev.clientY });
    this.maxFingers = Math.max(this.maxFingers, this.fingers.size);
    if (this.fingers.size === 1) {
      this.gesture = 'one';
    } else if (this.fingers.size === 2 && (this.gesture === 'one' || this.gesture === null)) {
      this.gesture = 'two';
      this.last2 = this.pair();
      this.startPair = this.last2;
      if (this.mode === 'direct') this.twoPos = this.o.toFraction(this.last2.cx, this.last2.cy);
    }
  }

  pair() {
    const [a, b] = [...this.fingers.values()];
    return {
      cx: (a.x + b.x) / 2,
      cy: (a.y + b.y) / 2,
      dist: Math.hypot(a.x - b.x, a.y - b.y),
    };
  }

  move(ev) {
    const f = this.fingers.get(ev.pointerId);
    if (!f) return;
    const px = f.x;
    const py = f.y;
    f.x = ev.clientX;
    f.y = ev.clientY;
    if (this.gesture === 'one' || this.gesture === 'drag' || this.gesture === 'moved') {
      if (this.fingers.size !== 1) return;
      if (this.mode === 'trackpad') {
        const r = this.o.rect();
        if (!r.width || !r.height) return;
        this.pos = {
          x: clamp01(this.pos.x + ((f.x - px) / r.width) * TRACKPAD_GAIN),
          y: clamp01(this.pos.y + ((f.y - py) / r.height) * TRACKPAD_GAIN),
        };
        if (Math.hypot(f.x - f.x0, f.y - f.y0) > TAP_SLOP_PX) this.gesture = 'moved';
        this.o.send({ type: 'mouse_move', ...this.pos });
        return;
      }
      if (this.gesture === 'one' && Math.hypot(f.x - f.x0, f.y - f.y0) > TAP_SLOP_PX) {
        // A drag: the button goes down where the finger first landed.
        this.pos = this.o.toFraction(f.x0, f.y0);
        this.o.send({ type: 'mouse_move', ...this.pos });
        this.o.send({ type: 'mouse_down', button: 0, ...this.pos });
        this.gesture = 'drag';
      }
      if (this.gesture === 'drag') {
        this.pos = this.o.toFraction(f.x, f.y);
        this.o.send({ type: 'mouse_move', ...this.pos });
      }
      return;
    }
    if (this.fingers.size !== 2 || !this.last2) return;
    const now = this.pair();
    const prev = this.last2;
    if (this.gesture === 'two') {
      const start = this.startPair ?? prev;
      // Fingers that part or close change their distance more than their middle moves (also
      // when only one of them has moved yet); fingers that scroll keep their distance.
      const spread = Math.abs(now.dist - start.dist);
      const shift = Math.hypot(now.cx - start.cx, now.cy - start.cy);
      if (spread <= PINCH_START_PX && shift <= TAP_SLOP_PX) return;
      this.gesture = spread > shift ? 'pinch' : 'scroll';
    }
    if (this.gesture === 'pinch') {
      const factor = prev.dist > 0 ? now.dist / prev.dist : 1;
      this.o.zoom?.(factor, now.cx, now.cy, now.cx - prev.cx, now.cy - prev.cy);
    } else if (this.gesture === 'scroll') {
      // Fingers moving up bring what is below into view, as on a touch screen.
      this.scrollRest.x += (prev.cx - now.cx) * SCROLL_GAIN;
      this.scrollRest.y += (prev.cy - now.cy) * SCROLL_GAIN;
      const dx = Math.trunc(this.scrollRest.x);
      const dy = Math.trunc(this.scrollRest.y);
      if (dx || dy) {
        this.scrollRest.x -= dx;
        this.scrollRest.y -= dy;
        this.o.send({ type: 'mouse_wheel', deltaX: dx, deltaY: dy });
      }
    }
    this.last2 = now;
  }

  up(ev, cancelled = false) {
    const f = this.fingers.get(ev.pointerId);
    if (!f) return;
    this.fingers.delete(ev.pointerId);
    const quick = ev.timeStamp - this.t0 <= TAP_MAX_MS;
    if (this.fingers.size > 0) {
      if (this.fingers.size < 2) this.last2 = null;
      return;
    }
    const g = this.gesture;
    if (g === 'drag') {
      this.pos = this.mode === 'direct' ? this.o.toFraction(f.x, f.y) : this.pos;
      this.o.send({ type: 'mouse_up', button: 0, ...this.pos });
    } else if (!cancelled && quick && g === 'one') {
      if (this.mode === 'direct') this.pos = this.o.toFraction(f.x0, f.y0);
      this.click(0);
    } else if (!cancelled && quick && g === 'two' && this.maxFingers === 2) {
      if (this.mode === 'direct' && this.twoPos) this.pos = this.twoPos;
      this.click(2);
    }
    this.reset();
  }

  click(button) {
    this.o.send({ type: 'mouse_move', ...this.pos });
    this.o.send({ type: 'mouse_down', button, ...this.pos });
    this.o.send({ type: 'mouse_up', button, ...this.pos });
  }
}

// Wires the fingers on video to send(msg) through map (screenmap.js): the gestures above, and
// the view they zoom (a transform on the video, which map follows). Returns the gestures, with
// resetZoom() (the view back to 1:1).
export function attachTouch(video, send, map, listeners, mode = 'direct') {
  let view = { scale: 1, tx: 0, ty: 0 };
  const applyView = () => {
    video.style.transformOrigin = '0 0';
    video.style.transform = view.scale === 1 ? '' : `translate(${view.tx}px, ${view.ty}px) scale(${view.scale})`;
  };
  const touch = new TouchGestures({
    send,
    mode,
    toFraction: map.at,
    rect: map.rect,
    zoom: (factor, cx, cy, dx, dy) => {
      const box = video.parentElement?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };
      view = zoomView(view, factor, cx - box.left, cy - box.top, dx, dy, box.width, box.height);
      applyView();
    },
  });
  touch.resetZoom = () => {
    view = { scale: 1, tx: 0, ty: 0 };
    applyView();
  };

  const isFinger = (ev) => ev.pointerType === 'touch';
  video.style.touchAction = 'none';
  listeners.on(video, 'pointermove', (ev) => {
    if (isFinger(ev)) touch.move(ev);
  });
  listeners.on(video, 'pointerdown', (ev) => {
    if (!isFinger(ev)) return;
    ev.preventDefault();
    video.focus({ preventScroll: true });
    touch.down(ev);
  });
  listeners.on(video, 'pointerup', (ev) => {
    if (!isFinger(ev)) return;
    ev.preventDefault();
    touch.up(ev);
  });
  listeners.on(video, 'pointercancel', (ev) => {
    if (isFinger(ev)) touch.up(ev, true);
  });
  return touch;
}
