// What the viewer tells the person while it connects, waits, retries or has lost the host, and
// how long it waits before trying again.

// An offer that has not led to a working connection after this long is given up.
export const NEGOTIATION_TIMEOUT_MS = 15000;

// The local server closes connections that stay silent; a ping keeps ours open.
export const PING_INTERVAL_MS = 25000;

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
