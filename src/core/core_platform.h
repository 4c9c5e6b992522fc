// Small operating-system seams of the core module, one implementation per platform.
#pragma once

#include <ctime>

namespace tessaran::platform {

void LocalTime(std::time_t t, std::tm* out);

}  // namespace tessaran::platform
