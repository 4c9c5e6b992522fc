#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <cstdio>
#include <filesystem>

#include "protocol_platform.h"
#include "win32.h"

namespace tessaran::protocol::platform {

namespace {

namespace fs = std::filesystem;

using win32::Narrow;
using win32::Widen;

}  // namespace

Error RandomBytes(void* buf, std::size_t n) {
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) {
    return Error(fmt::format("BCryptGenRandom: 0x{:08x}", static_cast<unsigned long>(st)));
  }
  return {};
}

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v);
}

std::optional<std::string> UserConfigDir() {
  std::string dir = Getenv("APPDATA");
  if (dir.empty()) {
    dir = win32::KnownFolderPath(win32::KnownFolder::RoamingAppData).value_or("");
  }
  if (dir.empty()) return std::nullopt;
  return dir;
}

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

bool MakeDirs(const std::string& dir) {
  // Windows has no permission bits; the folder inherits its parent's access rules.
  std::error_code ec;
  fs::path p(Widen(dir));
  fs::create_directories(p, ec);
  return fs::is_directory(p, ec);
}

bool WritePrivateFile(const std::string& path, std::string_view data) {
  std::FILE* f = _wfopen(Widen(path).c_str(), L"wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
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

}  // namespace tessaran::protocol::platform
