// The start at logon on Windows: a value in the user's Run key, which Windows runs at every
// logon of this user. It names the windowless launcher, so that no console window opens.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "autostart.h"
#include "win32.h"

namespace tessaran::autostart {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"Tessaran Host";

}  // namespace

std::string LauncherFor(const std::string& hostPath) {
  const std::size_t slash = hostPath.find_last_of("\\/");
  const std::string dir =
      slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1);
  return dir + "tessaran-hostw.exe";
}

Error Enable(const Command& cmd, std::string& where) {
  // The program always in quotes: a path with spaces must not be read as a shorter path.
  std::wstring line = L"\"" + win32::Widen(cmd.program) + L"\"";
  for (const std::string& a : cmd.args) win32::AppendArg(line, win32::Widen(a));
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
  if (rc != ERROR_SUCCESS) return Error(win32::ErrorText(rc));
  rc = ::RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                        static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Error(win32::ErrorText(rc));
  where = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run, \"Tessaran Host\"";
  return {};
}

Error Disable(std::string& where) {
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Error(win32::ErrorText(rc));
  rc = ::RegDeleteValueW(key, kValue);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Error(win32::ErrorText(rc));
  where = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run, \"Tessaran Host\"";
  return {};
}

std::string Registered() {
  DWORD size = 0;
  LSTATUS rc =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS || size < sizeof(wchar_t)) return {};
  std::wstring value(size / sizeof(wchar_t), L'\0');
  rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, nullptr, value.data(),
                      &size);
  if (rc != ERROR_SUCCESS) return {};
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win32::Narrow(value);
}

}  // namespace tessaran::autostart
