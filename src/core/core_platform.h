// Small operating-system seams of the core module, one implementation per platform.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace tessaran::platform {

void LocalTime(std::time_t t, std::tm* out);
// Creates the directory and its missing parents with permission bits 0755; false on failure.
bool MakeDirs(const std::string& dir);
// Opens the file for appending, creating it with permission bits 0600 when missing.
std::FILE* OpenAppendPrivate(const std::string& path);

}  // namespace tessaran::platform
