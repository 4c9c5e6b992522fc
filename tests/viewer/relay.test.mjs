// Which relay the page uses: its own, unless a link names another valid one (which the page
// then shows and asks about).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { foreignSignaling } from '../../apps/web-viewer/relay.js';

test('only a valid ws/wss URL other than the page\'s own relay counts as foreign', () => {
  const http = { protocol: 'http:', host: 'pc.lan:8787' };
  const https = { protocol: 'https:', host: 'relay.test' };
  const cases = [
    [null, http, null],
    ['', http, null],
    ['ws://pc.lan:8787/ws', http, null],
    ['wss://relay.test/ws', https, null],
    ['ws://relay.test/ws', https, 'ws://relay.test/ws'],
    ['wss://evil.test/ws?x=1#y', http, 'wss://evil.test/ws?x=1'],
    ['https://evil.test/ws', http, null],
    ['javascript:alert(1)', http, null],
    ['wss://user:pw@evil.test/ws', http, null],
    [`wss://evil.test/${'a'.repeat(600)}`, http, null],
    ['not a url', http, null],
  ];
  for (const [param, loc, want] of cases) assert.equal(foreignSignaling(param, loc), want, String(param));
});
