// Small helpers that the Linux files of every module share: a file descriptor owned by an
// object, and the user's folders. Only *_linux.cpp files include this header.
#pragma once

#include <optional>
#include <string>

namespace tessaran::posix {

// Owns a file descriptor and closes it when destroyed; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds fd; the result of close, 0 when none was held.
  int Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; empty when neither is known.
std::optional<std::string> ConfigHome();

}  // namespace tessaran::posix
