// Input injection: viewer key names to scan codes, synthetic mouse and keyboard input, the
// clipboard, and the size of the primary screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core.h"

namespace tessaran::input {

// A key's make code in PC scan code set 1 (without the E0 prefix) and whether it is sent as an
// extended (E0-prefixed) key.
struct ScanKey {
  std::uint16_t Code = 0;
  bool Extended = false;

  bool operator==(const ScanKey&) const = default;
};

struct ScanKeyLookup {
  ScanKey Key;
  bool Found = false;
};

// The scan code of a key named like the browser's KeyboardEvent.code ("KeyA", "ArrowLeft").
// Names match exactly; an unknown name gives Found = false and a zero key.
ScanKeyLookup LookupScanKey(std::string_view name);

struct ScreenSize {
  int Width = 0;
  int Height = 0;
};

// The primary screen in pixels; 0 x 0 when it cannot be measured (no display).
ScreenSize GetScreenSize();

// Moves the pointer to a fraction of the primary screen (0 left/top, 1 right/bottom; clamped).
void MoveMouse(double x, double y);
// Moves the pointer, then presses or releases a button: 0 left, 1 middle, 2 right; any other
// number only moves.
void MouseButton(int button, bool down, double x, double y);
// Turns the wheel by the browser's deltas (positive deltaY scrolls down, positive deltaX right),
// 120 being one notch.
void MouseWheel(double deltaX, double deltaY);
// Presses or releases the key with that name; unknown names do nothing.
void SendKey(std::string_view code, bool down);
// Puts UTF-8 text on the clipboard. The empty text leaves the clipboard alone.
Error SetClipboardText(std::string_view text);

// Watches the clipboard from a thread of its own until destroyed, and calls onText there with
// each new text (UTF-8) that another program puts on it. Text that SetClipboardText put there,
// or that was reported last, is not reported again; a text over kMaxText bytes is skipped with a
// log line. Without a clipboard to watch (no display) it logs why and reports nothing.
class ClipboardWatcher {
 public:
  static constexpr std::size_t kMaxText = 1 << 20;

  explicit ClipboardWatcher(std::function<void(const std::string& text)> onText);
  ~ClipboardWatcher();
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

  class Watch;  // the platform's watching thread

 private:
  std::unique_ptr<Watch> watch_;
};

// Releases every key and mouse button pressed through SendKey or MouseButton and not released
// since, so that a viewer that goes away leaves nothing held down on the host.
void ReleaseAll();

}  // namespace tessaran::input
