// The Linux screen source: X11 through x11grab, whenever FFmpeg is there.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {

std::string DetectScreenSource() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return "x11grab";
  }
  return "";
}

}  // namespace tessaran::capture
