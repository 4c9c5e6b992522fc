// Operating-system seams of the protocol module, one implementation per platform (private).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"
#include "files.h"

namespace tessaran::protocol::platform {

using files::Getenv;
using files::JoinPath;
using files::MakeDirs;
using files::ReadFile;
using files::WritePrivateFile;

// Fills buf from the system's cryptographically secure random source.
Error RandomBytes(void* buf, std::size_t n);
// The user's configuration directory (Linux: XDG_CONFIG_HOME or ~/.config; Windows: the roaming
// AppData folder); empty when it cannot be determined.
std::optional<std::string> UserConfigDir();

}  // namespace tessaran::protocol::platform
