// Files and folders by UTF-8 path on every platform: what the modules keep on disk (the host
// code, the saved settings, the log) goes through these.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tessaran::files {

// The environment variable's value as UTF-8; empty when unset.
std::string Getenv(const char* name);
// The whole file; false when it cannot be read (missing, no permission, a directory).
bool ReadFile(const std::string& path, std::string& out);
// Creates the folder and its missing parents (permission bits 0755 on Linux; on Windows the
// folder inherits its parent's access rules); false when it is not a folder afterwards.
bool MakeDirs(const std::string& dir);
// Replaces the file's content, creating it private to the user (0600 on Linux) when missing.
bool WritePrivateFile(const std::string& path, std::string_view data);
// Opens the file for appending, creating it private to the user when missing; null on failure.
std::FILE* OpenAppendPrivate(const std::string& path);
// Joins two path elements with the platform's separator and cleans the result lexically
// ("." for nothing; no trailing separator except on a root).
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tessaran::files
