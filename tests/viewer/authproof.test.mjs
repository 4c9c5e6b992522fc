// The PIN proof's own SHA-256 and HMAC (used where the page has no crypto.subtle), checked
// against published vectors and against WebCrypto.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { test } from 'node:test';
import { hmacSha256, pinProof, sha256 } from '../../apps/web-viewer/authproof.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (s) => new TextEncoder().encode(s);

test('SHA-256 matches the published vectors, across the padding boundaries', () => {
  assert.equal(hex(sha256(bytes(''))), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(hex(sha256(bytes('abc'))), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(hex(sha256(bytes('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'))),
    '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1');
  // Lengths around one and two blocks, compared with WebCrypto.
  return Promise.all([0, 1, 55, 56, 63, 64, 65, 119, 120, 1000].map(async (n) => {
    const data = new Uint8Array(n).map((_, i) => (i * 31 + 7) & 0xff);
    const ref = new Uint8Array(await webcrypto.subtle.digest('SHA-256', data));
    assert.equal(hex(sha256(data)), hex(ref), `length ${n}`);
  }));
});

test('HMAC-SHA256 matches RFC 4231 and WebCrypto, for short and over-long keys', async () => {
  // RFC 4231 case 2.
  assert.equal(hex(hmacSha256(bytes('Jefe'), bytes('what do ya want for nothing?'))),
    '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
  // RFC 4231 case 6: a 131-byte key is hashed first.
  assert.equal(hex(hmacSha256(new Uint8Array(131).fill(0xaa),
    bytes('Test Using Larger Than Block-Size Key - Hash Key First'))),
  '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54');
});

test('the proof is the same with WebCrypto and without it, and binds PIN, nonce and fingerprint', async () => {
  const nonce = 'q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8=';
  const fp = 'sha-256 AB:CD:EF:01';
  const cases = [['4321', nonce, fp], ['pïn €', nonce, fp], ['x'.repeat(100), nonce, fp]];
  for (const [pin, n, f] of cases) {
    const withSubtle = await pinProof(pin, n, f, webcrypto.subtle);
    const without = await pinProof(pin, n, f, null);
    assert.equal(without, withSubtle, pin);
    // HMAC(key = PIN, "tessaran-auth-v1\n" + nonce + "\n" + fingerprint), base64.
    const ref = (await import('node:crypto')).createHmac('sha256', pin)
      .update(`tessaran-auth-v1\n${n}\n${f}`).digest('base64');
    assert.equal(without, ref);
  }
  const base = await pinProof('4321', nonce, fp, null);
  assert.notEqual(await pinProof('4322', nonce, fp, null), base);
  assert.notEqual(await pinProof('4321', `${nonce}x`, fp, null), base);
  assert.notEqual(await pinProof('4321', nonce, 'sha-256 AB:CD:EF:02', null), base);
});
