// The Win32 seam of the input module for real: the events that reach the desktop (seen by
// low-level hooks), the cursor, and the clipboard. Tests that share the desktop run serially.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "input_platform.h"
#include "test_time.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tessaran::input {
namespace {

// ---------------------------------------------------------------------------------------------
// Events as the low-level hooks see them.

struct Seen {
  bool mouse = false;
  WPARAM message = 0;
  POINT pt{};
  std::int32_t wheel = 0;  // signed high word of mouseData, for wheel messages
  DWORD scan = 0;
  DWORD flags = 0;

  bool injected() const { return (flags & (mouse ? LLMHF_INJECTED : LLKHF_INJECTED)) != 0; }
};

std::mutex gSeenMu;
std::condition_variable gSeenCv;
std::vector<Seen> gSeen;

LRESULT CALLBACK onMouse(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    Seen s;
    s.mouse = true;
    s.message = wp;
    s.pt = m->pt;
    s.wheel = static_cast<std::int16_t>(HIWORD(m->mouseData));
    s.flags = m->flags;
    std::lock_guard lock(gSeenMu);
    gSeen.push_back(s);
    gSeenCv.notify_all();
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK onKey(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    Seen s;
    s.message = wp;
    s.scan = k->scanCode;
    s.flags = k->flags;
    std::lock_guard lock(gSeenMu);
    gSeen.push_back(s);
    gSeenCv.notify_all();
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

// Low-level hooks are called on the thread that installed them, inside its message loop.
class Hooks {
 public:
  Hooks() {
    {
      std::lock_guard lock(gSeenMu);
      gSeen.clear();
    }
    std::promise<bool> ready;
    auto installed = ready.get_future();
    thread_ = std::thread([this, &ready] {
      threadId_ = GetCurrentThreadId();
      HHOOK m = SetWindowsHookExW(WH_MOUSE_LL, onMouse, GetModuleHandleW(nullptr), 0);
      HHOOK k = SetWindowsHookExW(WH_KEYBOARD_LL, onKey, GetModuleHandleW(nullptr), 0);
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the thread's queue
      ready.set_value(m != nullptr && k != nullptr);
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      if (m) UnhookWindowsHookEx(m);
      if (k) UnhookWindowsHookEx(k);
    });
    ok_ = installed.get();
  }
  ~Hooks() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Waits until n events have been seen (or 5 s have passed) and returns what was seen.
  static std::vector<Seen> wait(std::size_t n) {
    std::unique_lock lock(gSeenMu);
    gSeenCv.wait_for(lock, tessaran::testtime::Scaled(5s), [n] { return gSeen.size() >= n; });
    return gSeen;
  }

 private:
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  bool ok_ = false;
};

// The pixel that an absolute coordinate (0 to 65535) lands on across a screen of n pixels.
LONG pixel(int absolute, int n) { return MulDiv(absolute, n, 65536); }

TEST(WindowsInput, ScreenSizeIsThePrimaryScreen) {
  ScreenSize s = GetScreenSize();
  EXPECT_EQ(s.Width, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(s.Height, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_GT(s.Width, 0);
  EXPECT_GT(s.Height, 0);
}

TEST(WindowsInput, TheCursorFollowsAnAbsoluteMove) {
  ScreenSize s = GetScreenSize();
  struct Case {
    double x, y;
    int ax, ay;
  };
  for (const Case& c : {Case{0.5, 0.25, 32768, 16384}, Case{0, 0, 0, 0}, Case{1.7, -0.2, 65535, 0},
                        Case{0.1, 0.9, 6554, 58982}}) {
    MoveMouse(c.x, c.y);
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    // Windows maps 0..65535 onto the screen with its own rounding; allow one pixel.
    EXPECT_NEAR(p.x, pixel(c.ax, s.Width), 1) << c.x;
    EXPECT_NEAR(p.y, pixel(c.ay, s.Height), 1) << c.y;
  }
}

TEST(WindowsInput, MouseEventsReachTheDesktopAsSent) {
  Hooks hooks;
  ASSERT_TRUE(hooks.ok());
  ScreenSize s = GetScreenSize();

  MouseButton(2, true, 0.5, 0.5);
  MouseButton(2, false, 0.5, 0.5);
  MouseButton(7, true, 0.25, 0.75);  // moves, presses nothing
  MouseWheel(30, -30);               // vertical +30 (negated), then horizontal +30
  MouseWheel(0, 0.3);                // a small delta is one notch down
  MouseWheel(0.4, 0);                // a small horizontal delta is dropped

  MoveMouse(0, 0);  // marks the end: nothing came between

  auto seen = Hooks::wait(9);
  ASSERT_EQ(seen.size(), 9u);
  for (const Seen& e : seen) {
    EXPECT_TRUE(e.mouse);
    EXPECT_TRUE(e.injected());
  }
  EXPECT_EQ(seen[0].message, WM_MOUSEMOVE);
  EXPECT_NEAR(seen[0].pt.x, pixel(32768, s.Width), 1);
  EXPECT_NEAR(seen[0].pt.y, pixel(32768, s.Height), 1);
  EXPECT_EQ(seen[1].message, WM_RBUTTONDOWN);
  EXPECT_EQ(seen[2].message, WM_MOUSEMOVE);
  EXPECT_EQ(seen[3].message, WM_RBUTTONUP);
  EXPECT_EQ(seen[4].message, WM_MOUSEMOVE);
  EXPECT_NEAR(seen[4].pt.x, pixel(16384, s.Width), 1);
  EXPECT_NEAR(seen[4].pt.y, pixel(49151, s.Height), 1);
  EXPECT_EQ(seen[5].message, WM_MOUSEWHEEL);
  EXPECT_EQ(seen[5].wheel, 30);
  EXPECT_EQ(seen[6].message, WM_MOUSEHWHEEL);
  EXPECT_EQ(seen[6].wheel, 30);
  EXPECT_EQ(seen[7].message, WM_MOUSEWHEEL);
  EXPECT_EQ(seen[7].wheel, -120);
  EXPECT_EQ(seen[8].message, WM_MOUSEMOVE);
  EXPECT_EQ(seen[8].pt.x, 0);
  ReleaseAll();
}

TEST(WindowsInput, KeysAreSentByScanCode) {
  Hooks hooks;
  ASSERT_TRUE(hooks.ok());

  SendKey("KeyA", true);
  SendKey("KeyA", false);
  SendKey("ArrowLeft", true);
  SendKey("ArrowLeft", false);
  SendKey("NotAKey", true);  // nothing

  auto seen = Hooks::wait(4);
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    WPARAM message;
    DWORD scan;
    bool extended, up;
  };
  const Want want[] = {{WM_KEYDOWN, 0x1E, false, false},
                       {WM_KEYUP, 0x1E, false, true},
                       {WM_KEYDOWN, 0x4B, true, false},
                       {WM_KEYUP, 0x4B, true, true}};
  for (std::size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].mouse);
    EXPECT_TRUE(seen[i].injected());
    EXPECT_EQ(seen[i].scan, want[i].scan);
    EXPECT_EQ((seen[i].flags & LLKHF_EXTENDED) != 0, want[i].extended);
    EXPECT_EQ((seen[i].flags & LLKHF_UP) != 0, want[i].up);
  }
  ReleaseAll();
}

// ---------------------------------------------------------------------------------------------
// The clipboard.

struct ClipboardBlock {
  bool present = false;
  std::size_t size = 0;  // bytes of the block
  std::u16string units;  // its whole content
};

ClipboardBlock readClipboard() {
  ClipboardBlock b;
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); i++) Sleep(20);
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (h != nullptr) {
    b.present = true;
    b.size = GlobalSize(h);
    if (const auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
      b.units.assign(p, b.size / sizeof(char16_t));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return b;
}

std::string systemMessage(DWORD code) {
  wchar_t buf[300];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           300, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

TEST(WindowsClipboard, TextRoundTripsAsUtf16WithTheFinalZero) {
  struct Case {
    std::string text;
    std::u16string block;  // the whole block, final zero included
  };
  const Case cases[] = {
      {"abc", u"abc\0"s},                      // three units and the zero: 8 bytes
      {"\xF0\x9F\x98\x80", u"\U0001F600\0"s},  // a surrogate pair and the zero: 6 bytes
      {"a\0b"s, u"a\0b\0"s},                   // copied whole, past the inner zero
      {"caff\xC3\xA8 \xE2\x82\xAC", u"caff\u00e8 \u20ac\0"s},
      {"x\xFFy\xC0\xAF", u"x\uFFFDy\uFFFD\uFFFD\0"s},  // invalid bytes become U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = SetClipboardText(c.text);
    ASSERT_FALSE(err) << err.Text();
    ClipboardBlock b = readClipboard();
    ASSERT_TRUE(b.present);
    EXPECT_EQ(b.size, c.block.size() * sizeof(char16_t));
    EXPECT_EQ(b.units, c.block);
  }
}

TEST(WindowsClipboard, TheListenerReadsEachNewTextUpToTheLimit) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ClipboardChange> got;
  Error err;
  auto watch = watchClipboard(
      [&](ClipboardChange c) {
        std::lock_guard lock(mu);
        got.push_back(std::move(c));
        cv.notify_all();
      },
      16, err);
  ASSERT_TRUE(watch) << err.Text();
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, tessaran::testtime::Scaled(20s), [&] { return got.size() >= n; });
  };
  ASSERT_FALSE(setClipboard("caff\xC3\xA8 \xE2\x82\xAC"));
  ASSERT_TRUE(waitFor(1));
  ASSERT_FALSE(setClipboard(std::string(17, 'x')));  // over the limit of 16 bytes
  ASSERT_TRUE(waitFor(2));
  ASSERT_FALSE(setClipboard(
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"));  // 6 units, 18
                                                                                     // bytes
  ASSERT_TRUE(waitFor(3));
  ASSERT_FALSE(setClipboard("fine"));
  ASSERT_TRUE(waitFor(4));
  watch.reset();  // stops and joins its thread
  std::lock_guard lock(mu);
  // Each change may be reported more than once by the system; what matters is each text.
  std::vector<std::string> texts;
  for (const auto& c : got) texts.push_back(c.tooLarge ? "<too large>" : c.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "caff\xC3\xA8 \xE2\x82\xAC"), texts.end());
  EXPECT_GE(std::count(texts.begin(), texts.end(), "<too large>"), 2) << texts.size();
  EXPECT_EQ(texts.back(), "fine");
}

TEST(WindowsClipboard, EmptyTextLeavesTheClipboardAlone) {
  ASSERT_FALSE(SetClipboardText("resta"));
  ASSERT_FALSE(SetClipboardText(""));
  EXPECT_EQ(readClipboard().units, u"resta\0"s);
}

TEST(WindowsClipboard, HeldByAnotherWindowIsTheSystemsError) {
  ASSERT_FALSE(SetClipboardText("prima"));

  // Another thread's window opens the clipboard and keeps it until told to let go.
  std::promise<bool> opened;
  std::promise<void> letGo;
  std::thread holder([&] {
    HWND w = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
    bool ok = w != nullptr && OpenClipboard(w);
    opened.set_value(ok);
    letGo.get_future().wait();
    if (ok) CloseClipboard();
    if (w) DestroyWindow(w);
  });
  bool held = opened.get_future().get();
  Error err;
  if (held) err = SetClipboardText("dopo");
  letGo.set_value();
  holder.join();

  ASSERT_TRUE(held);
  ASSERT_TRUE(err);
  // The text is the system's message for the code OpenClipboard left, without its line break.
  EXPECT_EQ(err.Text(), systemMessage(ERROR_ACCESS_DENIED));
  EXPECT_EQ(err.Text().find('\n'), std::string::npos);
  // Nothing was touched.
  EXPECT_EQ(readClipboard().units, u"prima\0"s);
}

}  // namespace
}  // namespace tessaran::input
