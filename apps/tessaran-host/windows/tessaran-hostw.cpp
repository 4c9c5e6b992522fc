// tessaran-hostw.exe: starts tessaran-host.exe from its own folder with the same arguments and
// no console window, waits for it and ends with its exit status. A start at logon runs this,
// so that the host runs in the background with its log in the file -log-file names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

// The command line after the program's own name, as the C runtime would skip it.
std::wstring argumentsAfterProgram(const wchar_t* line) {
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return 1;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() >= 32768) return 1;
    self.resize(self.size() * 2);
  }
  const std::wstring host = self.substr(0, self.find_last_of(L"\\/") + 1) + L"tessaran-host.exe";
  std::wstring cmd = L"\"" + host + L"\"";
  const std::wstring rest = argumentsAfterProgram(::GetCommandLineW());
  if (!rest.empty()) cmd += L" " + rest;

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(host.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
    return 1;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
