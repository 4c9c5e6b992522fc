// The fixed table from browser key names to PC scan code set 1.
#include <string>
#include <unordered_map>

#include "input.h"

namespace tessaran::input {
namespace {

struct KeyRange {
  std::initializer_list<const char*> names;
  std::uint16_t first;
  bool extended;
};

// Each row's names take the codes first, first + 1, ... in order.
const KeyRange kKeyRanges[] = {
    {{"Escape"}, 0x01, false},
    {{"Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
      "Digit0"},
     0x02,
     false},
    {{"Minus", "Equal", "Backspace", "Tab"}, 0x0C, false},
    {{"KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP"}, 0x10, false},
    {{"BracketLeft", "BracketRight", "Enter", "ControlLeft"}, 0x1A, false},
    {{"KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL"}, 0x1E, false},
    {{"Semicolon", "Quote", "Backquote", "ShiftLeft", "Backslash"}, 0x27, false},
    {{"KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM"}, 0x2C, false},
    {{"Comma", "Period", "Slash", "ShiftRight", "NumpadMultiply", "AltLeft", "Space", "CapsLock"},
     0x33,
     false},
    {{"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"}, 0x3B, false},
    {{"NumLock"}, 0x45, true},
    {{"ScrollLock"}, 0x46, false},
    {{"Numpad7", "Numpad8", "Numpad9", "NumpadSubtract"}, 0x47, false},
    {{"Numpad4", "Numpad5", "Numpad6", "NumpadAdd"}, 0x4B, false},
    {{"Numpad1", "Numpad2", "Numpad3", "Numpad0", "NumpadDecimal"}, 0x4F, false},
    {{"IntlBackslash", "F11", "F12"}, 0x56, false},
    {{"NumpadEnter"}, 0x1C, true},
    {{"ControlRight"}, 0x1D, true},
    {{"NumpadDivide"}, 0x35, true},
    {{"PrintScreen"}, 0x37, true},
    {{"AltRight"}, 0x38, true},
    {{"Home", "ArrowUp", "PageUp"}, 0x47, true},
    {{"ArrowLeft"}, 0x4B, true},
    {{"ArrowRight"}, 0x4D, true},
    {{"End", "ArrowDown", "PageDown", "Insert", "Delete"}, 0x4F, true},
    {{"MetaLeft", "MetaRight", "ContextMenu"}, 0x5B, true},
};

using KeyMap = std::unordered_map<std::string_view, ScanKey>;

KeyMap buildKeyMap() {
  KeyMap m;
  for (const auto& r : kKeyRanges) {
    std::uint16_t code = r.first;
    for (const char* name : r.names) m.emplace(name, ScanKey{code++, r.extended});
  }
  return m;
}

// Built during static initialisation, before any operation of the module can run; read-only
// afterwards, so concurrent lookups need no lock.
const KeyMap kKeyMap = buildKeyMap();

}  // namespace

ScanKeyLookup LookupScanKey(std::string_view name) {
  auto it = kKeyMap.find(name);
  if (it == kKeyMap.end()) return {};
  return {it->second, true};
}

}  // namespace tessaran::input
