// Text from the on-screen keyboard: keys where every layout agrees, the clipboard otherwise.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CTRL_ALT_DEL, chord, textChord, textToMessages } from '../../apps/web-viewer/textinput.js';

const keys = (msgs) => msgs.map((m) => `${m.type === 'key_down' ? '+' : '-'}${m.code}`).join(' ');

test('letters, digits, spaces and line breaks are typed as keys', () => {
  const { messages, pasted } = textToMessages('Ab 1\n');
  assert.equal(pasted, false);
  assert.equal(keys(messages),
    '+ShiftLeft +KeyA -KeyA -ShiftLeft +KeyB -KeyB +Space -Space +Digit1 -Digit1 +Enter -Enter');
  assert.equal(keys(textToMessages('x\r\ny').messages), '+KeyX -KeyX +Enter -Enter +KeyY -KeyY');
});

test('accented letters, € and punctuation go through the clipboard and Ctrl+V, whole', () => {
  for (const text of ['àèé €', 'perché', 'a.b', '😀', 'Ünïcode ß']) {
    const { messages, pasted } = textToMessages(text);
    assert.equal(pasted, true, text);
    assert.deepEqual(messages[0], { type: 'clipboard_set', text });
    assert.equal(keys(messages.slice(1)), '+ControlLeft +KeyV -KeyV -ControlLeft', text);
  }
});

test('nothing is sent for no text', () => {
  for (const text of ['', null, undefined]) {
    assert.deepEqual(textToMessages(text), { messages: [], pasted: false });
  }
});

test('modifier chords: modifiers down first and up last, Ctrl+Alt+Canc, a letter typed with Ctrl', () => {
  assert.equal(keys(chord('F4', ['AltLeft'])), '+AltLeft +F4 -F4 -AltLeft');
  assert.equal(keys(CTRL_ALT_DEL), '+ControlLeft +AltLeft +Delete -Delete -AltLeft -ControlLeft');
  // A modifier that is the key itself, or named twice, is pressed once.
  assert.equal(keys(chord('ShiftLeft', ['ShiftLeft', 'ControlLeft', 'ControlLeft'])),
    '+ControlLeft +ShiftLeft -ShiftLeft -ControlLeft');
  assert.equal(keys(textChord('c', ['ControlLeft'])), '+ControlLeft +KeyC -KeyC -ControlLeft');
  assert.equal(keys(textChord('T', ['ControlLeft'])), '+ControlLeft +ShiftLeft +KeyT -KeyT -ShiftLeft -ControlLeft');
  // No modifiers, more than one character or a character without a key: not a chord.
  for (const [t, m] of [['c', []], ['cc', ['ControlLeft']], ['é', ['ControlLeft']]]) assert.equal(textChord(t, m), null);
});
