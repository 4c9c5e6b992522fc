#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core.h"
#include "core_platform.h"

namespace tessaran {
namespace platform {

namespace {
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

void LocalTime(std::time_t t, std::tm* out) { localtime_s(out, &t); }

bool MakeDirs(const std::string& dir) {
  // Windows has no permission bits; the directory inherits its parent's access rules.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(dir)), ec);
  return std::filesystem::is_directory(std::filesystem::path(Widen(dir)), ec);
}

std::FILE* OpenAppendPrivate(const std::string& path) {
  return _wfopen(Widen(path).c_str(), L"ab");
}

}  // namespace platform

struct InterruptContext::Impl {
  bool installed = false;
};

namespace {
// The console control handler runs on a thread of the system's; it only cancels the context.
std::atomic<Context*> g_interruptCtx{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (Context* c = g_interruptCtx.load()) c->Cancel();
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

InterruptContext::InterruptContext(const ContextPtr& parent)
    : ctx_(Context::WithCancel(parent)), impl_(std::make_unique<Impl>()) {
  g_interruptCtx.store(ctx_.get());
  impl_->installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void InterruptContext::Release() {
  if (!impl_ || !impl_->installed) return;
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  impl_->installed = false;
  g_interruptCtx.store(nullptr);
  ctx_->Cancel();
}

InterruptContext::~InterruptContext() { Release(); }

}  // namespace tessaran
