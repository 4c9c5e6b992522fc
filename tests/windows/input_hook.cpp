// Logs the mouse and keyboard input that reaches the desktop, as Windows' low-level hooks see
// it, one line per event on standard output:
//   mouse <message> <x> <y> <flags> <extra>
//   key <message> <vk> <scan> <flags> <extra>
// (message, flags, vk and scan in hex; extra is dwExtraInfo). It prints "ready" once both hooks
// are in place and runs its message loop until it is stopped.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK onMouse(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
    std::printf("mouse %x %ld %ld %lx %llu\n", static_cast<unsigned>(message), m->pt.x, m->pt.y,
                m->flags, static_cast<unsigned long long>(m->dwExtraInfo));
    std::fflush(stdout);
  }
  return CallNextHookEx(nullptr, code, message, data);
}

LRESULT CALLBACK onKey(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    std::printf("key %x %lx %lx %lx %llu\n", static_cast<unsigned>(message), k->vkCode, k->scanCode,
                k->flags, static_cast<unsigned long long>(k->dwExtraInfo));
    std::fflush(stdout);
  }
  return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone
  HINSTANCE self = GetModuleHandleW(nullptr);
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, onMouse, self, 0);
  HHOOK keys = SetWindowsHookExW(WH_KEYBOARD_LL, onKey, self, 0);
  if (mouse == nullptr || keys == nullptr) {
    std::fprintf(stderr, "SetWindowsHookExW failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  UnhookWindowsHookEx(keys);
  UnhookWindowsHookEx(mouse);
  return 0;
}
