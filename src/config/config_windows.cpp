#include <windows.h>
// after windows.h
#include <aclapi.h>

#include "config_platform.h"
#include "win32.h"

namespace tessaran::config::platform {

std::string HomeDir() { return Getenv("USERPROFILE"); }

bool ReadableByOthers(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win32::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool readable = dacl == nullptr;  // no DACL: everyone has every right
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};
  for (DWORD i = 0; dacl && !readable && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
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
