// What the viewer tells the person while it connects, waits, retries or has lost the host, and
// how long it waits before trying again.

// An offer that has not led to a working connection after this long is given up.
export const NEGOTIATION_TIMEOUT_MS = 15000;

// The local server closes connections that stay silent; a ping keeps ours open.
export const PING_INTERVAL_MS = 25000;

// How long a viewer with a PIN waits for the host's challenge before it takes the host for one
// of the older protocol, which expects the PIN itself.
export const CHALLENGE_WAIT_MS = 2000;

// The seconds a PIN lock still lasts, from the host's refusal ("retryAfter", or the "(tra N s)"
// of its text); 0 when the refusal is not a lock.
export function lockSeconds(msg) {
  const n = Number(msg?.retryAfter);
  if (Number.isFinite(n) && n > 0) return Math.min(86400, Math.ceil(n));
  const reason = typeof msg?.reason === 'string' ? msg.reason : '';
  if (!/^Troppi tentativi/i.test(reason)) return 0;
  const m = /tra (\d{1,6}) s/.exec(reason);
  return m ? Math.max(1, Number(m[1])) : 60;
}

// What the person can do when the direct connection could not be made, by the cause the host
// found.
const ICE_FAILED = {
  no_turn:
    'Il PC remoto e questo dispositivo non riescono a collegarsi direttamente (reti diverse ' +
    'dietro router che non lo permettono) e non c\'è un server TURN che faccia da ponte. ' +
    'Prova dalla stessa rete del PC, oppure chiedi a chi gestisce il relay di configurare un ' +
    'server TURN.',
  turn_unreachable:
    'Il server TURN che fa da ponte non risponde. Controlla che sia avviato e che la rete ' +
    'lasci passare le porte 3478 (UDP) e 443 (TCP) verso di esso, poi riprova.',
  udp_blocked:
    'La rete di uno dei due dispositivi blocca il traffico UDP che serve al video. Prova da ' +
    'un\'altra rete (ad esempio l\'hotspot del telefono), oppure chiedi di aprire l\'UDP o di ' +
    'offrire un server TURN sulla porta 443.',
  unknown:
    'La connessione con il PC remoto non è riuscita. Controlla la rete di entrambi i ' +
    'dispositivi e riprova.',
};
export function iceFailedText(cause) {
  return Object.hasOwn(ICE_FAILED, cause) ? ICE_FAILED[cause] : ICE_FAILED.unknown;
}

// Numbers as Italian readers write them: a decimal comma.
export function decimal(v, digits = 0) {
  return Number(v).toFixed(digits).replace('.', ',');
}

// Waits before the next attempt to reach a host that went away: 1, 2, 4, 8, 15, 15, ... s.
export function reconnectDelay(attempt) {
  const n = Math.max(0, Math.floor(Number(attempt) || 0));
  return Math.min(15000, 1000 * 2 ** Math.min(n, 4));
}

// Waits before asking again for a host that is not on line: 5, 10, 20, 30, 30, ... s.
export function offlineDelay(attempt) {
  const n = Math.max(0, Math.floor(Number(attempt) || 0));
  return Math.min(30000, 5000 * 2 ** Math.min(n, 3));
}

// "tra 5 s" and so on: whole seconds, rounded up, never below 1.
export function secondsLeft(ms) {
  return Math.max(1, Math.ceil(ms / 1000));
}

export const TEXT = {
  connecting: 'Collegamento in corso…',
  waiting: 'In attesa dell\'host…',
  auth: 'Host trovato, verifica dell\'accesso…',
  negotiating: 'Avvio del video…',
  hostLeft: 'L\'host si è disconnesso: in attesa che torni…',
  offline: (code) =>
    `Nessun host in linea con il Codice host ${code}. Controlla che il codice sia giusto e che ` +
    'il programma sia avviato sul PC da controllare.',
  retryIn: (s) => `Nuovo tentativo tra ${s} s.`,
  wrongPin: 'PIN non corretto.',
  pinNeeded: 'Questo host richiede un PIN: scrivilo e premi «Connetti».',
  locked: (s) => `Troppi tentativi con un PIN sbagliato. Potrai riprovare tra ${s} s.`,
  lockOver: 'Ora puoi riprovare.',
  olderHost:
    'Il programma sul PC remoto è di una versione che vuole il PIN in chiaro, e questa pagina non ' +
    'lo manda attraverso un server di collegamento. Aggiorna il programma sul PC remoto, oppure ' +
    'apri la pagina dell\'host sulla rete locale.',
  refused: (reason) => (reason ? `L'host ha rifiutato l'accesso: ${reason}.`
    : 'L\'host ha rifiutato l\'accesso.'),
  notSent: 'Non inviato: la connessione con il PC remoto non è attiva.',
  signalingLost: 'Collegamento con il relay perso: la sessione continua, riconnessione in corso.',
  lost: 'Collegamento con l\'host perso (l\'host si è riavviato o la rete si è interrotta).',
  unreachable: 'Il PC remoto non risponde (spento, programma chiuso o rete interrotta).',
  replaced: 'Un altro dispositivo ha preso il controllo di questa sessione.',
  timeout:
    'La connessione con l\'host non si è stabilita entro 15 secondi. Un firewall o la rete ' +
    'potrebbero bloccare il collegamento diretto: prova dalla stessa rete del PC o controlla ' +
    'il firewall, poi riprova.',
  failed:
    'La connessione diretta con l\'host non è riuscita. Un firewall o la rete potrebbero ' +
    'bloccarla: controlla la rete e riprova.',
  // The host's reason already says what to do.
  captureError: (reason) => `Nessun video dal PC remoto. ${reason ||
    'La cattura dello schermo non è riuscita: riprova o riavvia il programma sul PC.'}`,
};
