// Finger gestures on the picture: what reaches the host, and the zoomed view.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TouchGestures, zoomView } from '../../apps/web-viewer/touch.js';

// A 400x200 picture at the page's origin; fractions are plain divisions.
function gestures(mode) {
  const sent = [];
  const zooms = [];
  const g = new TouchGestures({
    mode,
    send: (m) => sent.push(m),
    toFraction: (x, y) => ({ x: x / 400, y: y / 200 }),
    rect: () => ({ width: 400, height: 200 }),
    zoom: (...args) => zooms.push(args),
  });
  let t = 0;
  const ev = (id, x, y, dt = 10) => ({ pointerId: id, clientX: x, clientY: y, timeStamp: (t += dt) });
  return { g, sent, zooms, ev };
}
const brief = (msgs) => msgs.map((m) => (m.type === 'mouse_wheel'
  ? `wheel ${m.deltaX},${m.deltaY}`
  : `${m.type}${m.button !== undefined ? ` ${m.button}` : ''} ${m.x},${m.y}`));

test('direct mode: a tap clicks where it lands, a drag holds the left button', () => {
  const { g, sent, ev } = gestures('direct');
  g.down(ev(1, 100, 50));
  g.up(ev(1, 102, 51));
  assert.deepEqual(brief(sent), ['mouse_move 0.25,0.25', 'mouse_down 0 0.25,0.25', 'mouse_up 0 0.25,0.25']);

  sent.length = 0;
  g.down(ev(1, 100, 100));
  g.move(ev(1, 140, 100));
  g.move(ev(1, 200, 100));
  g.up(ev(1, 200, 100, 1000));
  assert.deepEqual(brief(sent), ['mouse_move 0.25,0.5', 'mouse_down 0 0.25,0.5', 'mouse_move 0.35,0.5',
    'mouse_move 0.5,0.5', 'mouse_up 0 0.5,0.5']);
});

test('a long press or a cancelled touch is no click', () => {
  const { g, sent, ev } = gestures('direct');
  g.down(ev(1, 100, 50));
  g.up(ev(1, 100, 50, 2000));
  g.down(ev(2, 100, 50));
  g.up(ev(2, 100, 50), true);
  assert.deepEqual(sent, []);
});

test('two-finger tap is a right click, in both modes', () => {
  for (const [mode, at] of [['direct', '0.5,0.5'], ['trackpad', '0.5,0.5']]) {
    const { g, sent, ev } = gestures(mode);
    g.down(ev(1, 180, 100));
    g.down(ev(2, 220, 100));
    g.up(ev(1, 180, 100));
    g.up(ev(2, 220, 100));
    assert.deepEqual(brief(sent), [`mouse_move ${at}`, `mouse_down 2 ${at}`, `mouse_up 2 ${at}`], mode);
  }
});

test('two fingers moving together scroll: up shows what is below', () => {
  const { g, sent, zooms, ev } = gestures('direct');
  g.down(ev(1, 100, 150));
  g.down(ev(2, 200, 150));
  g.move(ev(1, 100, 120));
  g.move(ev(2, 200, 120));
  g.move(ev(1, 100, 100));
  g.move(ev(2, 200, 100));
  g.up(ev(1, 100, 100));
  g.up(ev(2, 200, 100));
  const wheel = sent.filter((m) => m.type === 'mouse_wheel');
  assert.ok(wheel.length > 0, 'wheel messages');
  assert.equal(wheel.reduce((s, m) => s + m.deltaY, 0), 100, 'a 50 px swipe up scrolls 100 down');
  assert.ok(wheel.every((m) => Number.isInteger(m.deltaY) && m.deltaX === 0));
  assert.equal(sent.some((m) => m.type === 'mouse_down'), false, 'a scroll is no click');
  assert.deepEqual(zooms, []);
});

test('two fingers moving apart zoom instead of scrolling', () => {
  const { g, sent, zooms, ev } = gestures('direct');
  g.down(ev(1, 150, 100));
  g.down(ev(2, 250, 100));
  g.move(ev(1, 100, 100));
  g.move(ev(2, 300, 100));
  g.up(ev(1, 100, 100));
  g.up(ev(2, 300, 100));
  assert.deepEqual(sent, []);
  const total = zooms.reduce((f, z) => f * z[0], 1);
  assert.ok(Math.abs(total - 2) < 1e-9, `fingers twice as far apart zoom 2x (got ${total})`);
});

test('a pinch whose fingers report one at a time is still a pinch', () => {
  const { g, sent, zooms, ev } = gestures('direct');
  g.down(ev(1, 155, 100));
  g.down(ev(2, 235, 100));
  for (let d = 22; d <= 110; d += 22) {
    g.move(ev(2, 235 + d, 100));
    g.move(ev(1, 155 - d, 100));
  }
  g.up(ev(1, 45, 100));
  g.up(ev(2, 345, 100));
  assert.deepEqual(sent, [], 'no wheel');
  const total = zooms.reduce((f, z) => f * z[0], 1);
  assert.ok(Math.abs(total - 300 / 80) < 1e-9, `zoomed ${total}`);
});

test('trackpad mode: the finger moves the pointer from where it is, a tap clicks there', () => {
  const { g, sent, ev } = gestures('trackpad');
  g.down(ev(1, 0, 0));
  g.move(ev(1, 50, 0));
  g.up(ev(1, 50, 0));
  // 50 px of a 400 px picture at a gain of 1.6: a fifth of the width.
  const last = sent.at(-1);
  assert.equal(last.type, 'mouse_move');
  assert.ok(Math.abs(last.x - 0.7) < 1e-9 && last.y === 0.5, JSON.stringify(last));
  assert.equal(sent.some((m) => m.type === 'mouse_down'), false, 'a move is no click');
  sent.length = 0;
  g.down(ev(1, 300, 150));
  g.up(ev(1, 300, 150));
  assert.deepEqual(sent.map((m) => m.type), ['mouse_move', 'mouse_down', 'mouse_up']);
  assert.ok(sent.every((m) => Math.abs(m.x - 0.7) < 1e-9 && m.y === 0.5), 'clicked at the pointer');
});

test('a drag cut short by a lost touch releases the button', () => {
  const { g, sent, ev } = gestures('direct');
  g.down(ev(1, 100, 100));
  g.move(ev(1, 160, 100));
  g.release();
  assert.equal(sent.at(-1).type, 'mouse_up');
});

test('the zoomed view stays between 1x and 5x and keeps covering the screen', () => {
  const v0 = { scale: 1, tx: 0, ty: 0 };
  // 2x around the centre of a 400x200 box: the centre stays put.
  assert.deepEqual(zoomView(v0, 2, 200, 100, 0, 0, 400, 200), { scale: 2, tx: -200, ty: -100 });
  // Below 1x is 1x; the picture cannot leave a gap.
  assert.deepEqual(zoomView({ scale: 2, tx: -200, ty: -100 }, 0.1, 0, 0, 0, 0, 400, 200), v0);
  assert.equal(zoomView(v0, 100, 0, 0, 0, 0, 400, 200).scale, 5);
  // Moving the fingers pans, but not past the edges.
  assert.deepEqual(zoomView({ scale: 2, tx: -200, ty: -100 }, 1, 0, 0, 500, -500, 400, 200),
    { scale: 2, tx: 0, ty: -200 });
  assert.deepEqual(zoomView(v0, NaN, 0, 0, 0, 0, 400, 200), v0);
});
