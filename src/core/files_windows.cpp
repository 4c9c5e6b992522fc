#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "files.h"
#include "win32.h"

namespace tessaran::files {

using win32::Narrow;
using win32::Widen;

std::string Getenv(const char* name) {
  const std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v);
}

bool ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = _wfopen(Widen(path).c_str(), L"rb");
  if (!f) return false;
  out.clear();
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const std::filesystem::path p(Widen(dir));
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

bool WritePrivateFile(const std::string& path, std::string_view data) {
  std::FILE* f = _wfopen(Widen(path).c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

std::FILE* OpenAppendPrivate(const std::string& path) {
  return _wfopen(Widen(path).c_str(), L"ab");
}

}  // namespace tessaran::files
