// The FFmpeg child on Linux: posix_spawn with close-on-exec descriptors, its own process group
// (killed as a whole on cancellation), reaped on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal.h"

extern char** environ;

namespace tessaran::capture {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The first executable regular file named name in a directory of PATH.
bool lookPath(const std::string& name, std::string& out) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries (the empty one means the current directory) would run whatever file of
    // that name the working directory holds; they are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      out = candidate;
      return true;
    }
  }
  return false;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

struct Child::Impl {
  ContextPtr ctx;
  std::vector<std::string> args;
  bool capture = false;

  int outRead = -1, outWrite = -1;
  int errRead = -1;
  pid_t pid = -1;
  bool reaped = true;
  int status = 0;
  Context::Registration killReg;
  std::thread errThread;
  TailBuffer errText{kStderrLimit};
  std::chrono::system_clock::time_point lastWrite{};

  void killGroup() const {
    // The child leads its own process group; the group id stays reserved until it is reaped.
    ::kill(-pid, SIGKILL);
  }

  // Waits for the child's end without reaping it, so that the kill callback can never hit a
  // reused process id; then drops the callback and reaps.
  void reap() {
    if (reaped) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    killReg.Release();
    // Whatever the child left in its group dies with it.
    killGroup();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  void joinStderr() {
    if (errThread.joinable()) errThread.join();
    closeFD(errRead);
  }
};

Child::Child(ContextPtr ctx, std::vector<std::string> args, bool captureOutput)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::move(ctx);
  impl_->args = std::move(args);
  impl_->capture = captureOutput;
}

Child::~Child() {
  if (!impl_->reaped) {
    impl_->killGroup();
    impl_->reap();
  }
  impl_->joinStderr();
  closeFD(impl_->outRead);
  closeFD(impl_->outWrite);
}

Error Child::MakePipe(bool small) {
  // A socket pair of sequenced packets: each write of the child arrives as one message, never
  // merged with the next, however late the reader comes.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error(errnoText(errno));
  }
  // One direction only: the host never writes, the child never reads.
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  if (small) {
    // The child's messages count against its end's send buffer, which the kernel sets to twice
    // the value given; a single message must fit in it whole.
    const int half = static_cast<int>(kSmallPipeBytes / 2);
    if (::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return Error(errnoText(err));
    }
  }
  impl_->outRead = fds[0];
  impl_->outWrite = fds[1];
  return {};
}

Error Child::Start() {
  Impl& m = *impl_;
  if (Error err = m.ctx->Err()) return err;
  std::string exe;
  if (!lookPath("ffmpeg", exe)) {
    return Error("exec: \"ffmpeg\": executable file not found in $PATH");
  }

  int errPipe[2] = {-1, -1};
  if (m.capture && ::pipe2(errPipe, O_CLOEXEC) != 0) return Error(errnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (m.capture) {
    posix_spawn_file_actions_adddup2(&fa, m.outWrite, 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ffmpeg"));
  for (auto& a : m.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends belong to the child now (or to nobody).
  closeFD(m.outWrite);
  int errWrite = errPipe[1];
  closeFD(errWrite);
  if (rc != 0) {
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return Error(fmt::format("fork/exec {}: {}", exe, errnoText(rc)));
  }
  m.pid = pid;
  m.reaped = false;
  m.killReg = m.ctx->AfterFunc([impl = impl_.get()] { impl->killGroup(); });
  if (m.capture) {
    m.errRead = errPipe[0];
    m.errThread = std::thread([impl = impl_.get()] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(impl->errRead, buf, sizeof buf);
        if (n > 0) {
          impl->errText.Append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
  }
  return {};
}

std::ptrdiff_t Child::Read(std::uint8_t* buf, std::size_t n, bool& writeEnd, Error& err) {
  writeEnd = false;
  for (;;) {
    iovec iov{buf, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(impl_->outRead, &msg, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = Error(fmt::format("read: {}", errnoText(errno)));
      return -1;
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      err = Error("read: messaggio oltre il buffer di lettura");
      return -1;
    }
    if (r == 0) {
      // An empty write and the end of the output both read as nothing; only the end comes
      // with the other side hung up.
      pollfd p{impl_->outRead, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) return 0;
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        impl_->lastWrite = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    writeEnd = true;
    return r;
  }
}

void Child::TraceWriteTimes() {
  // The kernel stamps each message as the child's write queues it.
  int on = 1;
  ::setsockopt(impl_->outRead, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::chrono::system_clock::time_point Child::LastWriteTime() const { return impl_->lastWrite; }

Error Child::Wait() {
  if (impl_->pid < 0) return Error("not started");
  impl_->reap();
  impl_->joinStderr();
  closeFD(impl_->outRead);
  int st = impl_->status;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return Error(statusText(st));
}

std::string Child::Stderr() const { return impl_->errText.Text(); }

}  // namespace tessaran::capture
