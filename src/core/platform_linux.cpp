#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core.h"
#include "core_platform.h"

namespace tessaran {
namespace platform {

void LocalTime(std::time_t t, std::tm* out) { localtime_r(&t, out); }

}  // namespace platform

// The signal handler only writes a byte to a pipe; the watcher thread turns it into a
// cancellation. Stop() writes to the same pipe's sibling to end the watcher.
struct InterruptContext::Impl {
  int sigPipe[2] = {-1, -1};
  int stopPipe[2] = {-1, -1};
  struct sigaction oldInt {
  }, oldTerm{};
  std::thread watcher;
};

namespace {
int g_signalWriteFd = -1;

void OnSignal(int) {
  int saved = errno;
  if (g_signalWriteFd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_signalWriteFd, &b, 1);
  }
  errno = saved;
}
}  // namespace

InterruptContext::InterruptContext(const ContextPtr& parent)
    : ctx_(Context::WithCancel(parent)), impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->sigPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
    log::Fatal("impossibile creare la pipe dei segnali");
  }
  g_signalWriteFd = impl_->sigPipe[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->watcher = std::thread([impl = impl_.get(), ctx = ctx_] {
    pollfd fds[2] = {{impl->sigPipe[0], POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        char buf[16];
        while (::read(impl->sigPipe[0], buf, sizeof buf) > 0) {
        }
        ctx->Cancel();
      }
    }
  });
}

void InterruptContext::Release() {
  if (!impl_ || !impl_->watcher.joinable()) return;
  ::sigaction(SIGINT, &impl_->oldInt, nullptr);
  ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  char b = 1;
  [[maybe_unused]] auto n = ::write(impl_->stopPipe[1], &b, 1);
  impl_->watcher.join();
  g_signalWriteFd = -1;
  for (int fd : {impl_->sigPipe[0], impl_->sigPipe[1], impl_->stopPipe[0], impl_->stopPipe[1]}) {
    ::close(fd);
  }
  ctx_->Cancel();
}

InterruptContext::~InterruptContext() { Release(); }

}  // namespace tessaran
