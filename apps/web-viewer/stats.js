// The figures of the statistics overlay, taken from the peer connection's getStats() reports,
// and the host's health verdict in words.

// One sample of the video receiver: the counters that rates are computed from.
export function readSample(reports, now) {
  const list = Array.isArray(reports) ? reports : [...reports.values()];
  const byId = new Map(list.map((r) => [r.id, r]));
  const video = list.find((r) => r.type === 'inbound-rtp' && r.kind === 'video');
  let pair = null;
  const transport = list.find((r) => r.type === 'transport' && r.selectedCandidatePairId);
  if (transport) pair = byId.get(transport.selectedCandidatePairId) ?? null;
  if (!pair) pair = list.find((r) => r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') ?? null;
  return {
    t: now,
    framesDecoded: video?.framesDecoded ?? 0,
    bytesReceived: video?.bytesReceived ?? 0,
    packetsReceived: video?.packetsReceived ?? 0,
    packetsLost: video?.packetsLost ?? 0,
    width: video?.frameWidth ?? 0,
    height: video?.frameHeight ?? 0,
    jitterBufferDelay: video?.jitterBufferDelay ?? 0,
    jitterBufferEmittedCount: video?.jitterBufferEmittedCount ?? 0,
    totalDecodeTime: video?.totalDecodeTime ?? 0,
    jitter: video?.jitter ?? null,
    freezeCount: video?.freezeCount ?? 0,
    totalFreezesDuration: video?.totalFreezesDuration ?? 0,
    nackCount: video?.nackCount ?? 0,
    pliCount: video?.pliCount ?? 0,
    rtt: pair?.currentRoundTripTime ?? null,
  };
}

const ratio = (num, den) => (den > 0 ? num / den : null);

// The overlay's figures between two samples (prev may be null for the first one): frame rate,
// bitrate in kbit/s, resolution, round-trip time, packet loss, jitter-buffer delay and decode
// time in ms. A figure that cannot be known yet is null.
export function summarize(prev, cur) {
  const out = {
    width: cur.width,
    height: cur.height,
    rttMs: cur.rtt == null ? null : cur.rtt * 1000,
    fps: null,
    kbps: null,
    lossPercent: null,
    jitterBufferMs: null,
    decodeMs: null,
  };
  if (!prev) return out;
  const dt = (cur.t - prev.t) / 1000;
  if (dt <= 0) return out;
  const frames = cur.framesDecoded - prev.framesDecoded;
  // A counter that went back belongs to a new connection: no rate from this pair.
  if (frames < 0 || cur.bytesReceived < prev.bytesReceived) return out;
  out.fps = frames / dt;
  out.kbps = ((cur.bytesReceived - prev.bytesReceived) * 8) / 1000 / dt;
  const lost = Math.max(0, cur.packetsLost - prev.packetsLost);
  const got = Math.max(0, cur.packetsReceived - prev.packetsReceived);
  out.lossPercent = lost + got > 0 ? (100 * lost) / (lost + got) : 0;
  const jb = ratio(cur.jitterBufferDelay - prev.jitterBufferDelay,
    cur.jitterBufferEmittedCount - prev.jitterBufferEmittedCount);
  out.jitterBufferMs = jb == null ? null : jb * 1000;
  const dec = ratio(cur.totalDecodeTime - prev.totalDecodeTime, frames);
  out.decodeMs = dec == null ? null : dec * 1000;
  return out;
}

// The report the host's rate control reads ({"type":"viewer_stats"}): rates over the last
// interval from summarize(), the browser's own cumulative counters from the latest sample.
// Figures not known yet are 0.
export function statsReport(s, cur) {
  const n = (v, digits = 0) => {
    if (v == null || !Number.isFinite(v) || v < 0) return 0;
    const f = 10 ** digits;
    return Math.round(v * f) / f;
  };
  return {
    type: 'viewer_stats',
    rttMs: n(s.rttMs),
    jitterMs: n(cur.jitter == null ? null : cur.jitter * 1000, 1),
    lossPct: n(s.lossPercent, 2),
    fps: n(s.fps, 1),
    freezes: n(cur.freezeCount),
    freezeMs: n(cur.totalFreezesDuration * 1000),
    nacks: n(cur.nackCount),
    plis: n(cur.pliCount),
    kbps: n(s.kbps),
    jitterBufferMs: n(s.jitterBufferMs),
  };
}

// Lines of text for the overlay.
export function formatSummary(s) {
  const num = (v, digits = 0) => (v == null || !Number.isFinite(v) ? '–'
    : v.toFixed(digits).replace('.', ','));
  const rate = s.kbps == null ? '–' : s.kbps >= 1000 ? `${num(s.kbps / 1000, 1)} Mbit/s`
    : `${num(s.kbps)} kbit/s`;
  return [
    ['Frame al secondo', num(s.fps, 1)],
    ['Bitrate', rate],
    ['Risoluzione', s.width && s.height ? `${s.width}×${s.height}` : '–'],
    ['Tempo di andata e ritorno', s.rttMs == null ? '–' : `${num(s.rttMs)} ms`],
    ['Pacchetti persi', s.lossPercent == null ? '–' : `${num(s.lossPercent, 1)} %`],
    ['Ritardo del buffer', s.jitterBufferMs == null ? '–' : `${num(s.jitterBufferMs)} ms`],
    ['Tempo di decodifica', s.decodeMs == null ? '–' : `${num(s.decodeMs, 1)} ms`],
  ];
}

const VERDICT = { ok: 'buono', warn: 'sotto sforzo', critical: 'in difficoltà' };

// The host's health report in words: the verdict and what led to it (processor and memory
// are a concern from 85 %, serious from 95 %; a disk from 85 % and 92 %).
export function explainHealth(h) {
  const verdict = VERDICT[h?.status] ?? 'sconosciuto';
  const reasons = [];
  const level = (v, warn, crit) => (v >= crit ? 'critical' : v >= warn ? 'warn' : 'ok');
  const cpu = Number(h?.cpuPercent);
  const ram = Number(h?.ramPercent);
  const pct = (v) => String(Math.round(v * 10) / 10).replace('.', ',');
  if (Number.isFinite(cpu) && level(cpu, 85, 95) !== 'ok') reasons.push(`processore al ${pct(cpu)} %`);
  if (Number.isFinite(ram) && level(ram, 85, 95) !== 'ok') reasons.push(`memoria al ${pct(ram)} %`);
  for (const d of Array.isArray(h?.disks) ? h.disks : []) {
    if (d && (d.status === 'warn' || d.status === 'critical')) {
      reasons.push(`disco ${String(d.mount).slice(0, 64)} pieno al ${pct(Number(d.usedPercent))} %`);
    }
  }
  const why = reasons.length ? ` (${reasons.join(', ')})`
    : h?.status === 'ok' ? ' (processore, memoria e dischi sotto l\'85 %)' : '';
  const figures = `CPU ${Number.isFinite(cpu) ? pct(cpu) : '?'} %, RAM ${Number.isFinite(ram) ? pct(ram) : '?'} %`;
  return { verdict, text: `Stato del PC remoto: ${verdict}${why}. ${figures}.` };
}
