// Operating-system seams of the config module, one implementation per platform (private).
#pragma once

#include <string>
#include <string_view>

#include "files.h"

namespace tessaran::config::platform {

using files::Getenv;
using files::JoinPath;
using files::ReadFile;

// The user's home directory (HOME on Linux, USERPROFILE on Windows); empty when unknown.
std::string HomeDir();
// Other users of this PC may read the file (permission bits for group or others; on Windows an
// ACL entry that lets Everyone, Users or Authenticated Users read it).
bool ReadableByOthers(const std::string& path);
// The command that leaves the file to its owner alone.
std::string MakePrivateHint(const std::string& path);

}  // namespace tessaran::config::platform
