#include "config_platform.h"

namespace tessaran::config::platform {

std::string HomeDir() { return Getenv("USERPROFILE"); }

}  // namespace tessaran::config::platform
