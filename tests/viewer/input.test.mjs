// The viewer's pointer and wheel arithmetic.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { contentRect, isReleaseCombo, toFraction, wheelPixels } from '../../apps/web-viewer/input.js';

test('wheel deltas in lines and pages become pixels', () => {
  const cases = [
    // deltaX, deltaY, deltaMode, page width, page height -> pixels
    [[0, 3, 0, 800, 600], { deltaX: 0, deltaY: 3 }],
    [[0, 3, 1, 800, 600], { deltaX: 0, deltaY: 120 }],
    [[-2, 1, 1, 800, 600], { deltaX: -80, deltaY: 40 }],
    [[0, 1, 2, 1000, 500], { deltaX: 0, deltaY: 500 }],
    [[1, -1, 2, 1000, 500], { deltaX: 1000, deltaY: -500 }],
    // A page of a picture not shown yet counts as 800x600.
    [[1, 1, 2, 0, 0], { deltaX: 800, deltaY: 600 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(wheelPixels(...args), want, `wheelPixels(${args})`);
});

test('pointer fractions are taken on the picture, not on the bars around it', () => {
  // A 1280x720 picture in a 1000x700 element: 562.5 px high, bars of 68.75 px above and below.
  const rect = contentRect({ left: 0, top: 0, width: 1000, height: 700 }, 1280, 720);
  assert.deepEqual(rect, { left: 0, top: 68.75, width: 1000, height: 562.5 });
  assert.deepEqual(toFraction(250, 68.75 + 281.25, rect), { x: 0.25, y: 0.5 });
  // On a bar, outside the picture, or with a broken rectangle: clamped, never NaN.
  assert.deepEqual(toFraction(-5, 10, rect), { x: 0, y: 0 });
  assert.deepEqual(toFraction(2000, 690, rect), { x: 1, y: 1 });
  assert.deepEqual(toFraction(1, 1, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
  // No video size yet: the element itself.
  const el = { left: 1, top: 2, width: 3, height: 4 };
  assert.equal(contentRect(el, 0, 0), el);
});

test('Ctrl+Alt+Q, and only that, gives the keyboard back', () => {
  const ev = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, metaKey: false, ...mods });
  assert.equal(isReleaseCombo(ev('KeyQ', { ctrlKey: true, altKey: true })), true);
  assert.equal(isReleaseCombo(ev('KeyQ', { ctrlKey: true })), false);
  assert.equal(isReleaseCombo(ev('KeyQ', { altKey: true })), false);
  assert.equal(isReleaseCombo(ev('KeyW', { ctrlKey: true, altKey: true })), false);
  assert.equal(isReleaseCombo(ev('KeyQ', { ctrlKey: true, altKey: true, metaKey: true })), false);
});
