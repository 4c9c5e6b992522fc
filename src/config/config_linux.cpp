#include <sys/stat.h>

#include "config_platform.h"

namespace tessaran::config::platform {

std::string HomeDir() { return Getenv("HOME"); }

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string MakePrivateHint(const std::string& path) {
  // Quoted for the shell: single quotes, each one inside written '\''.
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "chmod 600 " + q + "'";
}

}  // namespace tessaran::config::platform
