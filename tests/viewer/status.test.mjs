// Waits between automatic attempts, and the countdown shown.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { offlineDelay, reconnectDelay, secondsLeft } from '../../apps/web-viewer/status.js';

test('reconnecting backs off from 1 s to 15 s, asking for an offline host from 5 s to 30 s', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 50].map(reconnectDelay), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  assert.deepEqual([0, 1, 2, 3, 4, 1e9].map(offlineDelay), [5000, 10000, 20000, 30000, 30000, 30000]);
  // Nonsense counts start from the beginning.
  assert.equal(reconnectDelay(-3), 1000);
  assert.equal(reconnectDelay(NaN), 1000);
});

test('the countdown rounds up and never shows 0', () => {
  assert.deepEqual([4001, 4000, 999, 0, -50].map(secondsLeft), [5, 4, 1, 1, 1]);
});
