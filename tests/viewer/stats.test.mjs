// The statistics overlay's figures from getStats() reports, and the host's verdict in words.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { explainHealth, formatSummary, readSample, statsReport, summarize } from '../../apps/web-viewer/stats.js';

const reports = (video, rtt = 0.012) => [
  { id: 'T1', type: 'transport', selectedCandidatePairId: 'CP2' },
  { id: 'CP1', type: 'candidate-pair', state: 'failed', currentRoundTripTime: 9 },
  { id: 'CP2', type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: rtt },
  { id: 'A1', type: 'inbound-rtp', kind: 'audio', framesDecoded: 999 },
  { id: 'V1', type: 'inbound-rtp', kind: 'video', frameWidth: 1280, frameHeight: 720, ...video },
];

test('rates between two samples: fps, bitrate, loss, jitter buffer and decode time, with a decimal comma', () => {
  const a = readSample(reports({
    framesDecoded: 100, bytesReceived: 1_000_000, packetsReceived: 1000, packetsLost: 10,
    jitterBufferDelay: 2, jitterBufferEmittedCount: 100, totalDecodeTime: 0.5,
  }), 10_000);
  const b = readSample(new Map(reports({
    framesDecoded: 160, bytesReceived: 2_250_000, packetsReceived: 1990, packetsLost: 20,
    jitterBufferDelay: 3.2, jitterBufferEmittedCount: 160, totalDecodeTime: 0.62,
  }).map((r) => [r.id, r])), 12_000);
  const s = summarize(a, b);
  assert.equal(s.fps, 30);
  assert.equal(s.kbps, 5000);
  assert.equal(s.width, 1280);
  assert.equal(s.height, 720);
  assert.equal(s.rttMs, 12);
  assert.equal(s.lossPercent, 1);
  assert.ok(Math.abs(s.jitterBufferMs - 20) < 1e-9);
  assert.ok(Math.abs(s.decodeMs - 2) < 1e-9);
  const lines = Object.fromEntries(formatSummary(s));
  assert.equal(lines['Frame al secondo'], '30,0');
  assert.equal(lines.Bitrate, '5,0 Mbit/s');
  assert.equal(lines['Tempo di andata e ritorno'], '12 ms');
  assert.equal(lines['Pacchetti persi'], '1,0 %');
});

test('the report for the host: rates of the last interval, the browser\'s counters as they are', () => {
  const counters = { jitter: 0.0042, freezeCount: 3, totalFreezesDuration: 1.25, nackCount: 40, pliCount: 2 };
  const a = readSample(reports({ framesDecoded: 100, bytesReceived: 1e6, packetsReceived: 1000, packetsLost: 0, ...counters }), 0);
  const b = readSample(reports({ framesDecoded: 130, bytesReceived: 1.5e6, packetsReceived: 1097, packetsLost: 3,
    jitterBufferDelay: 1, jitterBufferEmittedCount: 30, ...counters }), 1000);
  assert.deepEqual(statsReport(summarize(a, b), b), {
    type: 'viewer_stats', rttMs: 12, jitterMs: 4.2, lossPct: 3, fps: 30, freezes: 3, freezeMs: 1250,
    nacks: 40, plis: 2, kbps: 4000, jitterBufferMs: 33,
  });
  // Nothing known yet (no video, no pair): zeros, never null or NaN.
  const none = statsReport(summarize(null, readSample([], 0)), readSample([], 0));
  for (const [k, v] of Object.entries(none)) if (k !== 'type') assert.equal(v, 0, k);
});

test('figures that cannot be known yet show as a dash', () => {
  const first = summarize(null, readSample([], 0));
  assert.equal(first.fps, null);
  assert.equal(first.rttMs, null);
  for (const [, v] of formatSummary(first)) assert.equal(v, '–');
  // Counters that went back (a new connection) give no rate.
  const a = readSample(reports({ framesDecoded: 500, bytesReceived: 10 }), 0);
  const b = readSample(reports({ framesDecoded: 5, bytesReceived: 5 }), 1000);
  assert.equal(summarize(a, b).fps, null);
});

test("the host's verdict comes with its reasons", () => {
  const cases = [
    [{ status: 'ok', cpuPercent: 12.5, ramPercent: 40 }, /buono \(processore, memoria e dischi sotto.*CPU 12,5 %/],
    [{ status: 'warn', cpuPercent: 88, ramPercent: 40 }, /sotto sforzo \(processore al 88 %\)/],
    [{ status: 'critical', cpuPercent: 10, ramPercent: 96, disks: [{ mount: 'C:', usedPercent: 93, status: 'critical' }] },
      /in difficoltà \(memoria al 96 %, disco C: pieno al 93 %\)/],
    [{ status: 'strano' }, /sconosciuto\. CPU \? %, RAM \? %/],
  ];
  for (const [h, want] of cases) assert.match(explainHealth(h).text, want);
});
