// The FFmpeg child on Windows: CreateProcessW with a hidden window, pipes whose child ends
// alone are inherited (standard output a message-mode named pipe), TerminateProcess on
// cancellation, handles closed on every way out.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal.h"
#include "win32.h"

namespace tessaran::capture {

// Hides the child's console window; sets nothing else.
void configureCmdWindow(STARTUPINFOW& si) {
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
}

namespace {

std::wstring getEnv(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    std::wstring item = s.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

bool isAbsolute(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') &&
          (dir[1] == L'\\' || dir[1] == L'/'));
}

// name with one of PATHEXT's extensions in a directory of PATH. Relative directories, and the
// current directory, which Windows would search first, are not searched.
bool lookPath(const std::wstring& name, std::wstring& out) {
  std::wstring pathext = getEnv(L"PATHEXT");
  std::vector<std::wstring> exts = splitList(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext);
  for (const std::wstring& dir : splitList(getEnv(L"PATH"))) {
    if (!isAbsolute(dir)) continue;
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += name;
    for (const std::wstring& ext : exts) {
      std::wstring candidate = base + ext;
      DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        out = candidate;
        return true;
      }
    }
  }
  return false;
}

// ffmpeg.exe in the folder of the running program: the Windows package carries its own, which
// wins over any other on PATH.
bool besideProgram(const wchar_t* file, std::wstring& out) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return false;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() >= 32768) return false;
    self.resize(self.size() * 2);
  }
  const std::size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  std::wstring candidate = self.substr(0, slash + 1) + file;
  DWORD attrs = ::GetFileAttributesW(candidate.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  out = std::move(candidate);
  return true;
}

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

}  // namespace

struct Child::Impl {
  ContextPtr ctx;
  std::vector<std::string> args;
  bool capture = false;

  HANDLE outRead = nullptr, outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE process = nullptr;
  bool reaped = true;
  DWORD exitCode = 0;
  Context::Registration killReg;
  std::thread errThread;
  TailBuffer errText{kStderrLimit};

  // The process handle stays valid until it is closed, after the callback is released.
  void kill() const { ::TerminateProcess(process, 1); }

  void reap() {
    if (reaped) return;
    ::WaitForSingleObject(process, INFINITE);
    killReg.Release();
    if (!::GetExitCodeProcess(process, &exitCode)) exitCode = 1;
    reaped = true;
  }

  void joinStderr() {
    if (errThread.joinable()) errThread.join();
    closeHandle(errRead);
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
    impl_->kill();
    impl_->reap();
  }
  impl_->joinStderr();
  closeHandle(impl_->process);
  closeHandle(impl_->outRead);
  closeHandle(impl_->outWrite);
}

Error Child::MakePipe(bool small) {
  // A message-mode named pipe: each write of the child arrives as one message, never merged
  // with the next, however late the reader comes. The name is this process's alone, and the
  // first instance is ours or the call fails; remote clients are refused.
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\tessaran-capture-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter++) + L"-" +
                      std::to_wstring(::GetTickCount64());
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      small ? static_cast<DWORD>(kSmallPipeBytes) : DWORD{1} << 20, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return Error(win32::ErrorText(::GetLastError()));
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    ::CloseHandle(server);
    return Error(win32::ErrorText(code));
  }
  impl_->outRead = server;
  impl_->outWrite = client;
  return {};
}

Error Child::Start() {
  Impl& m = *impl_;
  if (Error err = m.ctx->Err()) return err;
  std::wstring exe;
  if (!besideProgram(L"ffmpeg.exe", exe) && !lookPath(L"ffmpeg", exe)) {
    return Error("exec: \"ffmpeg\": executable file not found in %PATH%");
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nulIn = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE nulOut = nullptr, errWrite = nullptr;
  auto cleanup = [&] {
    closeHandle(nulIn);
    closeHandle(nulOut);
    closeHandle(errWrite);
    closeHandle(m.outWrite);
  };
  if (nulIn == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    nulIn = nullptr;
    cleanup();
    return Error(win32::ErrorText(code));
  }
  HANDLE childOut = nullptr, childErr = nullptr;
  if (m.capture) {
    if (!::CreatePipe(&m.errRead, &errWrite, nullptr, 0) ||
        !::SetHandleInformation(m.outWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !::SetHandleInformation(errWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      DWORD code = ::GetLastError();
      cleanup();
      closeHandle(m.errRead);
      return Error(win32::ErrorText(code));
    }
    childOut = m.outWrite;
    childErr = errWrite;
  } else {
    nulOut = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
    if (nulOut == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      nulOut = nullptr;
      cleanup();
      return Error(win32::ErrorText(code));
    }
    childOut = nulOut;
    childErr = nulOut;
  }

  // Only the three standard handles are inherited, whatever else is inheritable.
  HANDLE handles[3] = {nulIn, childOut, childErr};
  DWORD handleCount = childOut == childErr ? 2 : 3;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) != 0;
  if (haveAttrs &&
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   handleCount * sizeof(HANDLE), nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    haveAttrs = false;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = haveAttrs ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  if (haveAttrs) si.lpAttributeList = attrs;
  configureCmdWindow(si.StartupInfo);

  std::wstring cmd;
  win32::AppendArg(cmd, exe);
  for (const std::string& a : m.args) win32::AppendArg(cmd, win32::Widen(a));

  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD code = ok ? 0 : ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  cleanup();  // the child holds its own copies of the handles now
  if (!ok) {
    closeHandle(m.errRead);
    return Error("fork/exec " + win32::Narrow(exe) + ": " + win32::ErrorText(code));
  }
  ::CloseHandle(pi.hThread);
  m.process = pi.hProcess;
  m.reaped = false;
  m.killReg = m.ctx->AfterFunc([impl = impl_.get()] { impl->kill(); });
  if (m.capture) {
    m.errThread = std::thread([impl = impl_.get()] {
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(impl->errRead, buf, sizeof buf, &n, nullptr) && n > 0) {
        impl->errText.Append(buf, n);
      }
    });
  }
  return {};
}

std::ptrdiff_t Child::Read(std::uint8_t* buf, std::size_t n, bool& writeEnd, Error& err) {
  DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
  for (;;) {
    DWORD got = 0;
    writeEnd = false;
    if (::ReadFile(impl_->outRead, buf, want, &got, nullptr)) {
      if (got == 0) continue;  // an empty write: the end of the output is a broken pipe
      writeEnd = true;
      return static_cast<std::ptrdiff_t>(got);
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_MORE_DATA) return static_cast<std::ptrdiff_t>(got);  // the write goes on
    if (code == ERROR_BROKEN_PIPE) return 0;  // the child closed its end: end of output
    err = Error("read: " + win32::ErrorText(code));
    return -1;
  }
}

Error Child::Wait() {
  if (impl_->process == nullptr) return Error("not started");
  impl_->reap();
  impl_->joinStderr();
  closeHandle(impl_->outRead);
  if (impl_->exitCode == 0) return {};
  return Error("exit status " + std::to_string(impl_->exitCode));
}

// Windows does not tell when a pipe's message was written.
void Child::TraceWriteTimes() {}

std::chrono::system_clock::time_point Child::LastWriteTime() const { return {}; }

std::string Child::Stderr() const { return impl_->errText.Text(); }

}  // namespace tessaran::capture
