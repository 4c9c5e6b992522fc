// Text from the on-screen keyboard: keys where every layout agrees, the clipboard otherwise.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { textToMessages } from '../../apps/web-viewer/textinput.js';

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
