#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "config_platform.h"
#include "win32.h"

namespace tessaran::config::platform {

namespace {

namespace fs = std::filesystem;

using win32::Narrow;
using win32::Widen;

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
