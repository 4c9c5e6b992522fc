// A private Xvfb server for a test.
//
// Servers of other tests start and stop at the same time. Left to itself, Xvfb takes the lowest
// free display number, so a number freed by one test is taken at once by the next server, and a
// test that still talks to its stopped server's number would reach another test's screen. So the
// number is drawn at random from a wide range; a start that fails (the number is taken) is tried
// again with another, and what the last attempt printed is kept for the failure message. The
// server says it is ready through -displayfd. It dies with the test process, even when that
// crashes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_time.h"

namespace tessaran::testx {

class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "640x480x24") {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + testtime::Scaled(60s);
    for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(50ms);
      start(size, deadline);
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when no attempt started a server (Error() says why).
  const std::string& Display() const { return display_; }
  const std::string& Error() const { return error_; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void start(const std::string& size, std::chrono::steady_clock::time_point deadline) {
    char errPath[] = "/tmp/tessaran-xvfb-err.XXXXXX";
    const int errFd = ::mkstemp(errPath);
    if (errFd < 0) {
      error_ = "cannot create a file for Xvfb's messages";
      return;
    }
    ::unlink(errPath);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ::close(errFd);
      error_ = "pipe failed";
      return;
    }
    static thread_local std::mt19937 pick{std::random_device{}()};
    const std::string display =
        ":" + std::to_string(std::uniform_int_distribution<int>(1000, 30999)(pick));
    std::vector<std::string> args = {"Xvfb", display, "-displayfd", "3",   "-screen",
                                     "0",    size,    "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(errFd, 2);
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);  // the copy stays open across exec
      }
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    bool ended = pid_ < 0;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) {
        ended = true;  // the server went away before naming its display
        break;
      }
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!ended && !number.empty()) {
      display_ = ":" + number;
      error_.clear();
    } else {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::pread(errFd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
      error_ = "Xvfb did not start: " + (text.empty() ? std::string("no message") : text);
    }
    ::close(errFd);
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace tessaran::testx
