// Operating-system seams of the config module, one implementation per platform (private).
#pragma once

#include <string>
#include <string_view>

namespace tessaran::config::platform {

// The variable's value as UTF-8; empty when unset.
std::string Getenv(const char* name);
// The user's home directory (HOME on Linux, USERPROFILE on Windows); empty when unknown.
std::string HomeDir();
// The whole file; false when it cannot be read (missing, no permission, a directory).
bool ReadFile(const std::string& path, std::string& out);
// Joins path elements with the platform separator and cleans the result lexically.
std::string JoinPath(std::string_view a, std::string_view b);
// Other users of this PC may read the file (permission bits for group or others; on Windows an
// ACL entry that lets Everyone, Users or Authenticated Users read it).
bool ReadableByOthers(const std::string& path);
// The command that leaves the file to its owner alone.
std::string MakePrivateHint(const std::string& path);

}  // namespace tessaran::config::platform
