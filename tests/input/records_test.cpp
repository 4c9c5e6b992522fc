// The key map and the records that the input operations hand to the platform seam. The seam is
// replaced here by one that keeps the records, so nothing reaches the desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "input.h"
#include "input_platform.h"

namespace tessaran::input {

// The capturing seam.
std::vector<Record> gSent;
std::vector<std::string> gClipboard;
void sendRecord(const Record& r) { gSent.push_back(r); }
Error setClipboard(std::string_view text) {
  gClipboard.emplace_back(text);
  return {};
}
// The watching seam: the test plays the clipboard's changes through gChanged.
std::function<void(ClipboardChange)> gChanged;
std::unique_ptr<ClipboardWatcher::Watch> watchClipboard(
    std::function<void(ClipboardChange)> changed, std::size_t maxBytes, Error& err) {
  if (maxBytes != ClipboardWatcher::kMaxText) err = Error("unexpected limit");
  gChanged = std::move(changed);
  return std::make_unique<ClipboardWatcher::Watch>();
}

namespace {

class InputRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseAll();
    gSent.clear();
    gClipboard.clear();
  }
};

Record move(int x, int y) { return {kInputMouse, x, y, 0, 0, 0x8001}; }
Record mouse(std::uint32_t flags, int data = 0) { return {kInputMouse, 0, 0, data, 0, flags}; }
Record key(std::uint16_t scan, std::uint32_t flags) {
  return {kInputKeyboard, 0, 0, 0, scan, flags};
}

TEST(KeyMap, EveryKeyByCode) {
  // The whole table, listed by code rather than by row.
  struct Entry {
    const char* name;
    std::uint16_t code;
    bool extended;
  };
  const std::vector<Entry> all = {
      {"Escape", 0x01, false},
      {"Digit1", 0x02, false},
      {"Digit2", 0x03, false},
      {"Digit3", 0x04, false},
      {"Digit4", 0x05, false},
      {"Digit5", 0x06, false},
      {"Digit6", 0x07, false},
      {"Digit7", 0x08, false},
      {"Digit8", 0x09, false},
      {"Digit9", 0x0A, false},
      {"Digit0", 0x0B, false},
      {"Minus", 0x0C, false},
      {"Equal", 0x0D, false},
      {"Backspace", 0x0E, false},
      {"Tab", 0x0F, false},
      {"KeyQ", 0x10, false},
      {"KeyW", 0x11, false},
      {"KeyE", 0x12, false},
      {"KeyR", 0x13, false},
      {"KeyT", 0x14, false},
      {"KeyY", 0x15, false},
      {"KeyU", 0x16, false},
      {"KeyI", 0x17, false},
      {"KeyO", 0x18, false},
      {"KeyP", 0x19, false},
      {"BracketLeft", 0x1A, false},
      {"BracketRight", 0x1B, false},
      {"Enter", 0x1C, false},
      {"NumpadEnter", 0x1C, true},
      {"ControlLeft", 0x1D, false},
      {"ControlRight", 0x1D, true},
      {"KeyA", 0x1E, false},
      {"KeyS", 0x1F, false},
      {"KeyD", 0x20, false},
      {"KeyF", 0x21, false},
      {"KeyG", 0x22, false},
      {"KeyH", 0x23, false},
      {"KeyJ", 0x24, false},
      {"KeyK", 0x25, false},
      {"KeyL", 0x26, false},
      {"Semicolon", 0x27, false},
      {"Quote", 0x28, false},
      {"Backquote", 0x29, false},
      {"ShiftLeft", 0x2A, false},
      {"Backslash", 0x2B, false},
      {"KeyZ", 0x2C, false},
      {"KeyX", 0x2D, false},
      {"KeyC", 0x2E, false},
      {"KeyV", 0x2F, false},
      {"KeyB", 0x30, false},
      {"KeyN", 0x31, false},
      {"KeyM", 0x32, false},
      {"Comma", 0x33, false},
      {"Period", 0x34, false},
      {"Slash", 0x35, false},
      {"NumpadDivide", 0x35, true},
      {"ShiftRight", 0x36, false},
      {"NumpadMultiply", 0x37, false},
      {"PrintScreen", 0x37, true},
      {"AltLeft", 0x38, false},
      {"AltRight", 0x38, true},
      {"Space", 0x39, false},
      {"CapsLock", 0x3A, false},
      {"F1", 0x3B, false},
      {"F2", 0x3C, false},
      {"F3", 0x3D, false},
      {"F4", 0x3E, false},
      {"F5", 0x3F, false},
      {"F6", 0x40, false},
      {"F7", 0x41, false},
      {"F8", 0x42, false},
      {"F9", 0x43, false},
      {"F10", 0x44, false},
      {"NumLock", 0x45, true},
      {"ScrollLock", 0x46, false},
      {"Numpad7", 0x47, false},
      {"Home", 0x47, true},
      {"Numpad8", 0x48, false},
      {"ArrowUp", 0x48, true},
      {"Numpad9", 0x49, false},
      {"PageUp", 0x49, true},
      {"NumpadSubtract", 0x4A, false},
      {"Numpad4", 0x4B, false},
      {"ArrowLeft", 0x4B, true},
      {"Numpad5", 0x4C, false},
      {"Numpad6", 0x4D, false},
      {"ArrowRight", 0x4D, true},
      {"NumpadAdd", 0x4E, false},
      {"Numpad1", 0x4F, false},
      {"End", 0x4F, true},
      {"Numpad2", 0x50, false},
      {"ArrowDown", 0x50, true},
      {"Numpad3", 0x51, false},
      {"PageDown", 0x51, true},
      {"Numpad0", 0x52, false},
      {"Insert", 0x52, true},
      {"NumpadDecimal", 0x53, false},
      {"Delete", 0x53, true},
      {"IntlBackslash", 0x56, false},
      {"F11", 0x57, false},
      {"F12", 0x58, false},
      {"MetaLeft", 0x5B, true},
      {"MetaRight", 0x5C, true},
      {"ContextMenu", 0x5D, true},
  };
  ASSERT_EQ(all.size(), 104u);
  for (const auto& e : all) {
    auto [k, found] = LookupScanKey(e.name);
    EXPECT_TRUE(found) << e.name;
    EXPECT_EQ(k, (ScanKey{e.code, e.extended})) << e.name;
  }
}

TEST(KeyMap, UnknownNamesAreNotFound) {
  for (const char* name : {"", "keya", "KEYA", " KeyA", "KeyA ", "F13", "F24", "Pause",
                           "NumpadEqual", "IntlRo", "IntlYen", "Lang1", "KanaMode", "NumpadComma",
                           "MediaPlayPause", "AudioVolumeUp", "OSLeft", "OSRight", "Fn"}) {
    auto r = LookupScanKey(name);
    EXPECT_FALSE(r.Found) << '"' << name << '"';
    EXPECT_EQ(r.Key, ScanKey{}) << name;
  }
}

TEST_F(InputRecords, MoveMouseClampsAndRoundsHalvesUp) {
  struct Case {
    double x, y;
    int ax, ay;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c : std::vector<Case>{{0, 0, 0, 0},
                                         {1, 1, 65535, 65535},
                                         {0.5, 0.25, 32768, 16384},
                                         {-0.2, 1.7, 0, 65535},
                                         {0.25, 0.5, 16384, 32768},
                                         {-inf, inf, 0, 65535},
                                         {nan, 0.75, 0, 49151}}) {
    gSent.clear();
    MoveMouse(c.x, c.y);
    EXPECT_EQ(gSent, std::vector<Record>{move(c.ax, c.ay)}) << c.x << "," << c.y;
  }
}

TEST_F(InputRecords, MouseButtonMovesThenActs) {
  MouseButton(2, true, 0.5, 0.5);
  MouseButton(2, false, 0.5, 0.5);
  MouseButton(0, true, 0, 0);
  MouseButton(0, false, 0, 0);
  MouseButton(1, true, 1, 1);
  MouseButton(1, false, 1, 1);
  MouseButton(3, true, 0.1, 0.1);
  MouseButton(-1, true, 0.1, 0.1);
  EXPECT_EQ(gSent,
            (std::vector<Record>{
                move(32768, 32768), mouse(0x0008), move(32768, 32768), mouse(0x0010), move(0, 0),
                mouse(0x0002), move(0, 0), mouse(0x0004), move(65535, 65535), mouse(0x0020),
                move(65535, 65535), mouse(0x0040), move(6554, 6554), move(6554, 6554)}));
}

TEST_F(InputRecords, MouseWheel) {
  struct Case {
    double dx, dy;
    std::vector<Record> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int kMin = std::numeric_limits<std::int32_t>::min();
  const int kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<Case> cases = {
      {0, 100, {mouse(0x0800, -100)}},
      {0, 0.3, {mouse(0x0800, -120)}},
      {0, -0.4, {mouse(0x0800, 120)}},
      {0, -2.5, {mouse(0x0800, 3)}},
      {0, 2.5, {mouse(0x0800, -3)}},
      {0.4, 0, {}},
      {-0.4, 0, {}},
      {0, 0, {}},
      {30, -30, {mouse(0x0800, 30), mouse(0x1000, 30)}},
      {-120.5, 0, {mouse(0x1000, -121)}},
      {1e12, -1e12, {mouse(0x0800, kMax), mouse(0x1000, kMax)}},
      {-1e12, 1e12, {mouse(0x0800, kMin), mouse(0x1000, kMin)}},
      {nan, nan, {}},
  };
  for (const auto& c : cases) {
    gSent.clear();
    MouseWheel(c.dx, c.dy);
    EXPECT_EQ(gSent, c.want) << c.dx << "," << c.dy;
  }
}

TEST_F(InputRecords, SendKey) {
  struct Case {
    const char* code;
    bool down;
    std::vector<Record> want;
  };
  const std::vector<Case> cases = {
      {"KeyA", true, {key(0x1E, 0x0008)}},
      {"KeyA", false, {key(0x1E, 0x000A)}},
      {"ArrowLeft", false, {key(0x4B, 0x000B)}},
      {"NumLock", true, {key(0x45, 0x0009)}},
      {"Numpad7", true, {key(0x47, 0x0008)}},
      {"Home", true, {key(0x47, 0x0009)}},
      {"Pause", true, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    gSent.clear();
    SendKey(c.code, c.down);
    EXPECT_EQ(gSent, c.want) << c.code << " " << c.down;
  }
}

TEST_F(InputRecords, ReleaseAllLetsGoOfWhatIsStillHeld) {
  SendKey("ShiftLeft", true);
  SendKey("KeyA", true);
  SendKey("KeyA", true);  // auto-repeat
  SendKey("KeyA", false);
  SendKey("ControlRight", true);
  MouseButton(0, true, 0.5, 0.5);
  MouseButton(2, true, 0.5, 0.5);
  MouseButton(2, false, 0.5, 0.5);
  MouseButton(7, true, 0.5, 0.5);
  gSent.clear();

  ReleaseAll();
  std::vector<Record> want = {key(0x1D, 0x000B), key(0x2A, 0x000A), mouse(0x0004)};
  EXPECT_EQ(gSent, want);

  gSent.clear();
  ReleaseAll();
  EXPECT_TRUE(gSent.empty());
}

TEST_F(InputRecords, ClipboardWatcherReportsOnlyNews) {
  std::vector<std::string> got;
  ClipboardWatcher w([&](const std::string& t) { got.push_back(t); });
  ASSERT_TRUE(gChanged);
  struct Step {
    std::string viewerSets;  // SetClipboardText first, when not empty
    ClipboardChange change;
    const char* reported;  // null: nothing
  } steps[] = {
      {"", {"uno", false}, "uno"},
      {"", {"uno", false}, nullptr},  // the same text again
      {"dal viewer", {"dal viewer", false}, nullptr},
      {std::string("a\xFF\0b", 4), {"a\xEF\xBF\xBD", false}, nullptr},  // as it reads back
      {"", {"", false}, nullptr},
      {"", {"", true}, nullptr},  // too large
      {"", {std::string("due\0tre", 7), false}, "due"},
      {"", {"dal viewer", false}, "dal viewer"},  // copied on the host after "due"
  };
  for (const Step& s : steps) {
    got.clear();
    if (!s.viewerSets.empty()) {
      ASSERT_FALSE(SetClipboardText(s.viewerSets));
    }
    gChanged(s.change);
    if (s.reported) {
      EXPECT_EQ(got, std::vector<std::string>{s.reported}) << s.change.text;
    } else {
      EXPECT_TRUE(got.empty()) << s.change.text;
    }
  }
}

TEST_F(InputRecords, EmptyClipboardTextTouchesNothing) {
  EXPECT_FALSE(SetClipboardText(""));
  EXPECT_TRUE(gClipboard.empty());
  EXPECT_FALSE(SetClipboardText("ciao €"));
  EXPECT_EQ(gClipboard, std::vector<std::string>{"ciao €"});
}

TEST(Utf8, ToUtf16) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  const std::vector<Case> cases = {
      {"abc", u"abc"},
      {"ciao €", u"ciao \u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},                 // above U+FFFF: a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // a zero inside is kept
      {"a\xFF"
       "b",
       u"a\xFFFD"
       "b"},
      {"\xE2\x82"
       "A",
       u"\xFFFD\xFFFD"
       "A"},                                              // cut short
      {"\xE2\x82", u"\xFFFD\xFFFD"},                      // cut short at the end
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},              // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.want) << c.in;
  EXPECT_EQ(sanitizeUtf8("a\xFF\xE2\x82\xAC\xC0"), "a\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessaran::input
