// Private to the input module: the event records that the portable code builds and the
// platform seam that carries them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core.h"

namespace tessaran::input {

// Record kinds and flags, with the values Windows gives them; the Linux seam gives each the
// same meaning.
inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

inline constexpr int kWheelDelta = 120;
// Absolute pointer coordinates run from 0 to this value across the primary screen.
inline constexpr int kAbsoluteMax = 65535;

// One input event. For a mouse event (Type kInputMouse): Dx, Dy, MouseData and Flags; for a
// keyboard event (kInputKeyboard): Scan and Flags. Unused fields stay zero.
struct Record {
  std::uint32_t Type = kInputMouse;
  std::int32_t Dx = 0;
  std::int32_t Dy = 0;
  std::int32_t MouseData = 0;
  std::uint16_t Scan = 0;
  std::uint32_t Flags = 0;

  bool operator==(const Record&) const = default;
};

// The platform seam, one implementation per platform (a capturing one in the tests).
// Sends one event; it has been delivered when the call returns. Never fails towards the caller.
void sendRecord(const Record& r);
// Puts non-empty UTF-8 text on the system clipboard.
Error setClipboard(std::string_view text);

// Starts watching the system clipboard on a thread of its own, which the returned object stops
// and joins when destroyed. changed runs on that thread each time the clipboard's owner changes,
// with its text (at most maxBytes) or with tooLarge set and no text. Null with err set when
// there is nothing to watch.
struct ClipboardChange {
  std::string text;
  bool tooLarge = false;
};
class ClipboardWatcher::Watch {
 public:
  virtual ~Watch() = default;
};
std::unique_ptr<ClipboardWatcher::Watch> watchClipboard(
    std::function<void(ClipboardChange)> changed, std::size_t maxBytes, Error& err);

// The text as readers of the clipboard get it back: cut at the first zero character, invalid
// UTF-8 replaced with U+FFFD.
std::string clipboardForm(std::string_view text);
// Notes text (in clipboardForm) that the host itself put on the clipboard for the viewer, so
// that watchers do not send it back.
void clipboardSetHere(std::string text);

// Decodes the UTF-8 sequence at s[i] and advances i past it; a byte that does not start a
// valid sequence (overlong, surrogate, beyond U+10FFFF, cut short) gives U+FFFD and advances
// i by one.
char32_t decodeUtf8(std::string_view s, std::size_t& i);

// UTF-8 to UTF-16; every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// UTF-8 with every invalid byte replaced by U+FFFD (as utf8ToUtf16 reads it).
std::string sanitizeUtf8(std::string_view s);

}  // namespace tessaran::input
