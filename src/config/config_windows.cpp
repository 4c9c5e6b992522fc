#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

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

bool ReadableByOthers(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool readable = dacl == nullptr;  // no DACL: everyone has every right
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
  for (DWORD i = 0; dacl && !readable && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    PSID sid = &allowed->SidStart;
    for (WELL_KNOWN_SID_TYPE t : broad) {
      if (IsWellKnownSid(sid, t)) readable = true;
    }
  }
  LocalFree(sd);
  return readable;
}

std::string MakePrivateHint(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
}

}  // namespace tessaran::config::platform
