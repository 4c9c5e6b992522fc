// Text typed on the viewer's on-screen keyboard, as control messages for the host.
//
// The host presses keys by their physical place and its own layout decides the character, so
// only letters without accents, digits, spaces and line breaks come out the same on every
// usual layout. Anything else (accented letters, €, punctuation) cannot be pressed as a key:
// such text is put on the host's clipboard and pasted with Ctrl+V, which replaces what the
// host's clipboard held. The viewer says so where the text is typed.

const keyPress = (code, shift = false) => {
  const msgs = [];
  if (shift) msgs.push({ type: 'key_down', code: 'ShiftLeft' });
  msgs.push({ type: 'key_down', code }, { type: 'key_up', code });
  if (shift) msgs.push({ type: 'key_up', code: 'ShiftLeft' });
  return msgs;
};

// The key for one character that every usual layout types the same way, or null.
export function keyFor(ch) {
  if (/^[a-z]$/.test(ch)) return { code: `Key${ch.toUpperCase()}`, shift: false };
  if (/^[A-Z]$/.test(ch)) return { code: `Key${ch}`, shift: true };
  if (/^[0-9]$/.test(ch)) return { code: `Digit${ch}`, shift: false };
  if (ch === ' ') return { code: 'Space', shift: false };
  if (ch === '\n') return { code: 'Enter', shift: false };
  return null;
}

// { messages, pasted }: the keys for text, or the clipboard and Ctrl+V when a character has
// no such key (pasted is then true).
export function textToMessages(text) {
  const s = String(text ?? '').replace(/\r\n?/g, '\n');
  if (!s) return { messages: [], pasted: false };
  const keys = [...s].map(keyFor);
  if (keys.every(Boolean)) {
    return { messages: keys.flatMap((k) => keyPress(k.code, k.shift)), pasted: false };
  }
  return {
    messages: [
      { type: 'clipboard_set', text: s },
      { type: 'key_down', code: 'ControlLeft' },
      { type: 'key_down', code: 'KeyV' },
      { type: 'key_up', code: 'KeyV' },
      { type: 'key_up', code: 'ControlLeft' },
    ],
    pasted: true,
  };
}

// The special keys of the on-screen keyboard.
export const SPECIAL_KEYS = [
  { label: 'Esc', code: 'Escape' },
  { label: 'Tab', code: 'Tab' },
  { label: '⌫', code: 'Backspace', name: 'Cancella indietro' },
  { label: 'Canc', code: 'Delete' },
  { label: 'Invio', code: 'Enter' },
  { label: '←', code: 'ArrowLeft', name: 'Freccia sinistra' },
  { label: '↑', code: 'ArrowUp', name: 'Freccia su' },
  { label: '↓', code: 'ArrowDown', name: 'Freccia giù' },
  { label: '→', code: 'ArrowRight', name: 'Freccia destra' },
];

// The modifiers of the on-screen keyboard: each is a toggle that holds for the next key.
export const MODIFIER_KEYS = [
  { label: 'Ctrl', code: 'ControlLeft' },
  { label: 'Alt', code: 'AltLeft' },
  { label: 'Win', code: 'MetaLeft', name: 'Tasto Windows' },
  { label: 'Maiusc', code: 'ShiftLeft' },
];

export const FUNCTION_KEYS = Array.from({ length: 12 }, (_, i) => ({ label: `F${i + 1}`, code: `F${i + 1}` }));

// A key pressed with modifiers held: the modifiers go down first and up last, in reverse order.
export function chord(code, modifiers = []) {
  const mods = [...new Set(modifiers)].filter((m) => m !== code);
  return [
    ...mods.map((m) => ({ type: 'key_down', code: m })),
    { type: 'key_down', code },
    { type: 'key_up', code },
    ...mods.reverse().map((m) => ({ type: 'key_up', code: m })),
  ];
}

// Ctrl+Alt+Canc: the security screen of a Windows PC.
export const CTRL_ALT_DEL = chord('Delete', ['ControlLeft', 'AltLeft']);

// Text typed while modifiers are on: one key with them (Ctrl + "c" is Ctrl+C), or null when the
// text is not a single key.
export function textChord(text, modifiers) {
  const chars = [...String(text ?? '')];
  if (!modifiers.length || chars.length !== 1) return null;
  const k = keyFor(chars[0]);
  if (!k) return null;
  return chord(k.code, k.shift ? [...modifiers, 'ShiftLeft'] : modifiers);
}

export { keyPress };
