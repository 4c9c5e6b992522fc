// Operating-system seams of the protocol module, one implementation per platform (private).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"

namespace tessaran::protocol::platform {

// Fills buf from the system's cryptographically secure random source.
Error RandomBytes(void* buf, std::size_t n);
// The variable's value as UTF-8; empty when unset.
std::string Getenv(const char* name);
// The user's configuration directory (Linux: XDG_CONFIG_HOME or ~/.config; Windows: the roaming
// AppData folder); empty when it cannot be determined.
std::optional<std::string> UserConfigDir();
bool ReadFile(const std::string& path, std::string& out);
// Creates the directory and its missing parents with permission bits 0755.
bool MakeDirs(const std::string& dir);
// Replaces the file's content, creating it with permission bits 0600 when missing.
bool WritePrivateFile(const std::string& path, std::string_view data);
// Joins two path elements with the platform separator and cleans the result lexically.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tessaran::protocol::platform
