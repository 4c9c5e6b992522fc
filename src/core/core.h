// Shared plumbing of the host: error values, cancellation contexts, the process-wide logger
// and the interrupt context.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tessaran {

// ---------------------------------------------------------------------------------------------
// Errors: an operation returns its result together with an Error, which is empty on success.
// Wrapping keeps the cause's kind, so a caller can still tell a cancellation from a failure.

enum class ErrorKind { None, Other, Canceled, DeadlineExceeded };

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind == ErrorKind::None ? ErrorKind::Other : kind) {}

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

  // "<context>: <cause>" with the cause's kind kept.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, text_), kind_);
  }

  static Error Canceled() { return Error("context canceled", ErrorKind::Canceled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::None;
};

// ---------------------------------------------------------------------------------------------
// Cancellation contexts. A context is cancelled by Cancel(), by its parent's cancellation or by
// its deadline; from then on Done() is true and Err() tells why. Callbacks registered with
// AfterFunc run once, on the cancelling thread, outside every lock of the context.

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static ContextPtr Background();
  // A child that is cancelled with its parent, or earlier by Cancel().
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also cancels itself at the deadline (Err() then reports DeadlineExceeded).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and every descendant. Idempotent.
  void Cancel() { CancelWith(Error::Canceled()); }

  bool Done() const;
  // Empty until the context is cancelled.
  Error Err() const;

  // Blocks until the context is cancelled.
  void Wait() const;
  // Blocks until the context is cancelled or the timeout passes; true when cancelled.
  bool WaitFor(Clock::duration timeout) const;

  struct State;

  // A registration that removes its callback when destroyed or released; releasing waits for
  // a callback that is running on another thread, so that whatever it touches may then go away.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Release(); }
    void Release();

   private:
    friend class Context;
    Registration(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs fn when the context is cancelled, at once (on this thread) when it already is.
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn);

  // Used by the deadline timer.
  void CancelFromTimer();

 private:
  Context();
  void CancelWith(const Error& cause);

  std::shared_ptr<State> state_;
  Registration parentReg_;
  Clock::time_point deadline_{};
  std::uint64_t deadlineID_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The process-wide logger: every line is "YYYY/MM/DD HH:MM:SS <message>" in local time, written
// whole even when many threads log at once, to standard error or, once set, only to the log file.

namespace log {

void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1, running no destructors.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Opens (creating its directory 0755 and the file 0600, appending) the log file and sends every
// later line there only. False when the file cannot be opened: logging stays where it was.
bool OpenFile(const std::string& path);
// Closes the log file, if one is open; later lines go to standard error again.
void CloseFile();

// For tests: every line is handed to sink as well (whole, with its prefix and line feed).
// An empty function removes the sink.
void SetTestSink(std::function<void(std::string_view)> sink);

}  // namespace log

// ---------------------------------------------------------------------------------------------
// The interrupt context: cancelled when the process is asked to stop (SIGINT or SIGTERM on
// Linux; Ctrl+C, Ctrl+Break and the console's close, log-off and shut-down events on Windows).
// Release() stops listening for the signals (their default action returns) and joins the
// watcher; the destructor releases too.
class InterruptContext {
 public:
  explicit InterruptContext(const ContextPtr& parent);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const ContextPtr& Ctx() const { return ctx_; }
  void Release();

  struct Impl;

 private:
  ContextPtr ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran
