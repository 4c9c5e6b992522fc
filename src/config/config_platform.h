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

}  // namespace tessaran::config::platform
