#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "posix.h"
#include "protocol_platform.h"

namespace tessaran::protocol::platform {

Error RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::optional<std::string> UserConfigDir() { return posix::ConfigHome(); }

}  // namespace tessaran::protocol::platform
