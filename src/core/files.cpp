#include "files.h"

#include <filesystem>

namespace tessaran::files {

std::string JoinPath(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  // The paths are UTF-8 on every platform (a narrow std::filesystem::path is the ANSI code page
  // on Windows), so they go through char8_t both ways.
  auto path = [](std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); };
  fs::path p = a.empty() ? path(b) : b.empty() ? path(a) : path(a) / path(b);
  p = p.lexically_normal();
  if (p.empty()) return ".";
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tessaran::files
