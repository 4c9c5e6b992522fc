#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is not valid and is ignored.
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = Getenv("HOME");
  if (home.empty()) return std::nullopt;
  return JoinPath(home, ".config");
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string partial = dir.substr(0, pos);
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WritePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  fs::path p = a.empty() ? fs::path(b) : b.empty() ? fs::path(a) : fs::path(a) / fs::path(b);
  p = p.lexically_normal();
  if (p.empty()) return ".";
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

}  // namespace tessaran::protocol::platform
