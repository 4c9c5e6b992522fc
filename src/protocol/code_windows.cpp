#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include "protocol_platform.h"
#include "win32.h"

namespace tessaran::protocol::platform {

Error RandomBytes(void* buf, std::size_t n) {
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) {
    return Error(fmt::format("BCryptGenRandom: 0x{:08x}", static_cast<unsigned long>(st)));
  }
  return {};
}

std::optional<std::string> UserConfigDir() {
  std::string dir = Getenv("APPDATA");
  if (dir.empty()) {
    dir = win32::KnownFolderPath(win32::KnownFolder::RoamingAppData).value_or("");
  }
  if (dir.empty()) return std::nullopt;
  return dir;
}

}  // namespace tessaran::protocol::platform
