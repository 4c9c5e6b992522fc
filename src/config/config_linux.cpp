#include "config_platform.h"

namespace tessaran::config::platform {

std::string HomeDir() { return Getenv("HOME"); }

}  // namespace tessaran::config::platform
