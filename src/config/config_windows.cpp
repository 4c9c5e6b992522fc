#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "config_platform.h"

namespace tessaran::config::platform {

namespace {

namespace fs = std::filesystem;

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

}  // namespace

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v);
}

std::string HomeDir() { return Getenv("USERPROFILE"); }

bool ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = _wfopen(Widen(path).c_str(), L"rb");
  if (!f) return false;
  out.clear();
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  fs::path p = a.empty()   ? fs::path(Widen(b))
               : b.empty() ? fs::path(Widen(a))
                           : fs::path(Widen(a)) / fs::path(Widen(b));
  p = p.lexically_normal();
  if (p.empty()) return ".";
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return Narrow(p.native());
}

}  // namespace tessaran::config::platform
