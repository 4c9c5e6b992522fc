// Portable part of the injection: the arithmetic that turns the viewer's input into event
// records, and the record of what is held down.
#include "input.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "input_platform.h"

namespace tessaran::input {
namespace {

double clamp01(double v) {
  if (std::isnan(v)) return 0;
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// Rounds to the nearest integer, halves away from zero, saturating at the int32 range (a NaN
// gives 0).
std::int32_t roundInt32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

Record mouseRecord(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  Record r;
  r.Type = kInputMouse;
  r.Dx = dx;
  r.Dy = dy;
  r.MouseData = data;
  r.Flags = flags;
  return r;
}

Record keyRecord(ScanKey k, bool down) {
  Record r;
  r.Type = kInputKeyboard;
  r.Scan = k.Code;
  r.Flags =
      kKeyEventScanCode | (k.Extended ? kKeyEventExtendedKey : 0) | (down ? 0 : kKeyEventKeyUp);
  return r;
}

// Keys and buttons pressed and not yet released, so that ReleaseAll can let them go. The lock is
// held while an event is sent, so a release never overtakes the press it undoes.
struct Held {
  std::mutex mu;
  std::set<std::pair<std::uint16_t, bool>> keys;  // (code, extended)
  std::set<int> buttons;                          // 0 left, 1 middle, 2 right
};

Held& held() {
  static Held h;
  return h;
}

std::uint32_t buttonFlag(int button, bool down) {
  switch (button) {
    case 0:
      return down ? kMouseEventLeftDown : kMouseEventLeftUp;
    case 1:
      return down ? kMouseEventMiddleDown : kMouseEventMiddleUp;
    case 2:
      return down ? kMouseEventRightDown : kMouseEventRightUp;
    default:
      return 0;
  }
}

}  // namespace

char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n >= s.size()) {  // cut short
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += n + 1;
  return cp;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decodeUtf8(s, i);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = decodeUtf8(s, i);
    if (cp == 0xFFFD && i - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

void MoveMouse(double x, double y) {
  std::int32_t ax = roundInt32(clamp01(x) * kAbsoluteMax);
  std::int32_t ay = roundInt32(clamp01(y) * kAbsoluteMax);
  sendRecord(mouseRecord(ax, ay, 0, kMouseEventMove | kMouseEventAbsolute));
}

void MouseButton(int button, bool down, double x, double y) {
  Held& h = held();
  std::lock_guard lock(h.mu);
  MoveMouse(x, y);
  std::uint32_t flag = buttonFlag(button, down);
  if (flag == 0) return;
  sendRecord(mouseRecord(0, 0, 0, flag));
  if (down) {
    h.buttons.insert(button);
  } else {
    h.buttons.erase(button);
  }
}

void MouseWheel(double deltaX, double deltaY) {
  if (deltaY != 0 && !std::isnan(deltaY)) {
    // The browser counts downwards as positive, the wheel counts away from the user.
    std::int32_t v = roundInt32(-deltaY);
    if (v == 0) v = deltaY > 0 ? -kWheelDelta : kWheelDelta;
    sendRecord(mouseRecord(0, 0, v, kMouseEventWheel));
  }
  if (deltaX != 0 && !std::isnan(deltaX)) {
    std::int32_t h = roundInt32(deltaX);
    if (h != 0) sendRecord(mouseRecord(0, 0, h, kMouseEventHWheel));
  }
}

void SendKey(std::string_view code, bool down) {
  auto [key, found] = LookupScanKey(code);
  if (!found) return;
  Held& h = held();
  std::lock_guard lock(h.mu);
  sendRecord(keyRecord(key, down));
  if (down) {
    h.keys.emplace(key.Code, key.Extended);
  } else {
    h.keys.erase({key.Code, key.Extended});
  }
}

Error SetClipboardText(std::string_view text) {
  if (text.empty()) return {};
  // Noted first: a watcher may read the text back as soon as it is there.
  clipboardSetHere(clipboardForm(text));
  return setClipboard(text);
}

void ReleaseAll() {
  Held& h = held();
  std::lock_guard lock(h.mu);
  for (auto [code, extended] : h.keys) sendRecord(keyRecord(ScanKey{code, extended}, false));
  for (int button : h.buttons) sendRecord(mouseRecord(0, 0, 0, buttonFlag(button, false)));
  h.keys.clear();
  h.buttons.clear();
}

}  // namespace tessaran::input
