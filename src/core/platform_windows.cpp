#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "core.h"
#include "core_platform.h"
#include "win32.h"

namespace tessaran {
namespace platform {

void LocalTime(std::time_t t, std::tm* out) { localtime_s(out, &t); }

}  // namespace platform

struct InterruptContext::Impl {
  bool installed = false;
  bool released = false;
};

namespace {
// The console control handler runs on a thread of the system's; it cancels the context. The
// context is held by a shared pointer so that a handler running late never touches a freed one.
std::mutex g_interruptMu;
ContextPtr g_interruptCtx;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      ContextPtr ctx;
      {
        std::lock_guard lock(g_interruptMu);
        ctx = g_interruptCtx;
      }
      if (ctx) ctx->Cancel();
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this handler returns from one of these events:
        // hold it here so that the orderly end (log file closed) runs first. The process exits
        // when the main thread returns, or when the system's own time limit runs out.
        Sleep(INFINITE);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

InterruptContext::InterruptContext(const ContextPtr& parent)
    : ctx_(Context::WithCancel(parent)), impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_interruptMu);
    g_interruptCtx = ctx_;
  }
  impl_->installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void InterruptContext::Release() {
  if (!impl_ || impl_->released) return;
  impl_->released = true;
  if (impl_->installed) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  impl_->installed = false;
  {
    std::lock_guard lock(g_interruptMu);
    if (g_interruptCtx == ctx_) g_interruptCtx.reset();
  }
  ctx_->Cancel();
}

InterruptContext::~InterruptContext() { Release(); }

}  // namespace tessaran
