// Win32 implementation of the injection seam: SendInput for pointer and keys, the clipboard
// API for text. Procedures are looked up by name at their first use and kept.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "input.h"
#include "input_platform.h"
#include "win32.h"

namespace tessaran::input {
namespace {

// The records are the 64-bit INPUT structure, 40 bytes, filled field by field.
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, type) == 0);
static_assert(offsetof(INPUT, mi) == 8);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dx) == 8);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dy) == 12);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, mouseData) == 16);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dwFlags) == 20);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, time) == 24);
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dwExtraInfo) == 32);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wVk) == 8);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wScan) == 10);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwFlags) == 12);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, time) == 16);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwExtraInfo) == 24);
static_assert(INPUT_MOUSE == kInputMouse && INPUT_KEYBOARD == kInputKeyboard);
static_assert(MOUSEEVENTF_MOVE == kMouseEventMove && MOUSEEVENTF_ABSOLUTE == kMouseEventAbsolute);
static_assert(MOUSEEVENTF_LEFTDOWN == kMouseEventLeftDown &&
              MOUSEEVENTF_LEFTUP == kMouseEventLeftUp);
static_assert(MOUSEEVENTF_RIGHTDOWN == kMouseEventRightDown &&
              MOUSEEVENTF_RIGHTUP == kMouseEventRightUp);
static_assert(MOUSEEVENTF_MIDDLEDOWN == kMouseEventMiddleDown &&
              MOUSEEVENTF_MIDDLEUP == kMouseEventMiddleUp);
static_assert(MOUSEEVENTF_WHEEL == kMouseEventWheel && MOUSEEVENTF_HWHEEL == kMouseEventHWheel);
static_assert(KEYEVENTF_EXTENDEDKEY == kKeyEventExtendedKey && KEYEVENTF_KEYUP == kKeyEventKeyUp &&
              KEYEVENTF_SCANCODE == kKeyEventScanCode);
static_assert(WHEEL_DELTA == kWheelDelta);

// Libraries and procedures, each resolved once; function-local statics make a first call from
// two threads at once safe.
HMODULE user32() {
  static HMODULE h = LoadLibraryW(L"user32.dll");
  return h;
}

HMODULE kernel32() {
  static HMODULE h = LoadLibraryW(L"kernel32.dll");
  return h;
}

template <typename Fn>
Fn lookup(HMODULE lib, const char* name) {
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

#define TESSARAN_PROC(lib, name)                             \
  decltype(&::name) proc##name() {                           \
    static auto p = lookup<decltype(&::name)>(lib(), #name); \
    return p;                                                \
  }

TESSARAN_PROC(user32, SendInput)
TESSARAN_PROC(user32, GetSystemMetrics)
TESSARAN_PROC(user32, OpenClipboard)
TESSARAN_PROC(user32, CloseClipboard)
TESSARAN_PROC(user32, EmptyClipboard)
TESSARAN_PROC(user32, SetClipboardData)
TESSARAN_PROC(kernel32, GlobalAlloc)
TESSARAN_PROC(kernel32, GlobalLock)
TESSARAN_PROC(kernel32, GlobalUnlock)
TESSARAN_PROC(kernel32, GlobalFree)

#undef TESSARAN_PROC

constexpr DWORD kProcNotFound = ERROR_PROC_NOT_FOUND;

// The system's message for a Windows error code, in US English when there is one.
std::string errorText(DWORD code) {
  wchar_t buf[300];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           300, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return win32::Narrow(std::wstring_view(buf, n));
}

Error lastError() { return Error(errorText(GetLastError())); }

}  // namespace

ScreenSize GetScreenSize() {
  auto metrics = procGetSystemMetrics();
  if (metrics == nullptr) return {};
  return {metrics(SM_CXSCREEN), metrics(SM_CYSCREEN)};
}

void sendRecord(const Record& r) {
  auto send = procSendInput();
  if (send == nullptr) return;
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = r.Type;
  if (r.Type == kInputKeyboard) {
    in.ki.wVk = 0;
    in.ki.wScan = r.Scan;
    in.ki.dwFlags = r.Flags;
  } else {
    in.mi.dx = r.Dx;
    in.mi.dy = r.Dy;
    in.mi.mouseData = static_cast<DWORD>(r.MouseData);
    in.mi.dwFlags = r.Flags;
  }
  send(1, &in, sizeof in);
}

Error setClipboard(std::string_view text) {
  auto open = procOpenClipboard();
  auto closeClip = procCloseClipboard();
  auto empty = procEmptyClipboard();
  auto setData = procSetClipboardData();
  auto alloc = procGlobalAlloc();
  auto lock = procGlobalLock();
  auto unlock = procGlobalUnlock();
  auto release = procGlobalFree();
  if (!open || !closeClip || !empty || !setData || !alloc || !lock || !unlock || !release) {
    return Error(errorText(kProcNotFound));
  }

  if (!open(nullptr)) return lastError();
  struct Closer {
    decltype(closeClip) fn;
    ~Closer() { fn(); }
  } closer{closeClip};
  empty();

  std::u16string units = utf8ToUtf16(text);
  units.push_back(u'\0');
  std::size_t size = units.size() * sizeof(char16_t);
  HGLOBAL block = alloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return lastError();
  void* mem = lock(block);
  if (mem == nullptr) {
    Error err = lastError();
    release(block);
    return err;
  }
  std::memcpy(mem, units.data(), size);
  unlock(block);
  // Once the clipboard takes the block it owns it; a block it refused is still ours to free.
  if (setData(CF_UNICODETEXT, block) == nullptr) release(block);
  return {};
}

}  // namespace tessaran::input
