// The notice on Windows: a topmost tool window (no taskbar button) in the top right corner of
// the interactive desktop, left out of screen captures where the system allows it
// (WDA_EXCLUDEFROMCAPTURE, Windows 10 2004 and later), else blacked out in them (WDA_MONITOR).
// Its own thread runs the window's message loop.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core.h"
#include "notice.h"
#include "notice_view.h"
#include "win32.h"

namespace tessaran::notice {
namespace {

constexpr UINT kUpdate = WM_APP + 1;
constexpr UINT_PTR kTick = 1;
constexpr int kEndId = 101, kAllowId = 102, kDenyId = 103;
constexpr int kWidth = 440, kHeight = 76, kMargin = 8;
constexpr int kButtonWidth = 86, kButtonHeight = 28;
#ifndef WDA_EXCLUDEFROMCAPTURE
constexpr DWORD WDA_EXCLUDEFROMCAPTURE = 0x11;
#endif

std::string clockNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return fmt::format("{:02}:{:02}", t.wHour, t.wMinute);
}

class WinNotice final : public Notice {
 public:
  WinNotice() : state_(clockNow) {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mu_);
    started_.wait(lock, [this] { return ready_; });
  }
  ~WinNotice() override {
    HWND w;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      w = hwnd_;
    }
    if (w) PostMessageW(w, WM_CLOSE, 0, 0);
    thread_.join();
  }

  bool Available() const override { return available_; }

  void ShowSession(const std::string& from, std::function<void()> end) override {
    state_.ShowSession(from, std::move(end));
    post();
  }
  void HideSession() override {
    state_.HideSession();
    post();
  }
  void Ask(const std::string& from, std::chrono::milliseconds timeout,
           std::function<void(Answer)> answer) override {
    if (!available_) {
      if (answer) answer(Answer::TimedOut);
      return;
    }
    state_.Ask(from, timeout, std::move(answer));
    post();
  }
  void CancelAsk() override {
    state_.CancelAsk();
    post();
  }

 private:
  void post() {
    std::lock_guard lock(mu_);
    if (hwnd_) PostMessageW(hwnd_, kUpdate, 0, 0);
  }

  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WinNotice*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (m == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    } else if (self && (m == kUpdate || m == WM_TIMER)) {
      self->update();
      return 0;
    } else if (self && m == WM_COMMAND) {
      self->clicked(LOWORD(wp));
      return 0;
    } else if (m == WM_CLOSE) {
      DestroyWindow(h);
      return 0;
    } else if (m == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, m, wp, lp);
  }

  void loop() {
    // The window belongs on the desktop the person sees and types on.
    if (HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_ALL)) {
      SetThreadDesktop(desk);
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TessaranNotice";
    wc.hbrBackground = CreateSolidBrush(RGB(0x8a, 0x10, 0x20));
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    RegisterClassW(&wc);
    const Layout l = PlaceNotice(GetSystemMetrics(SM_CXSCREEN), kWidth, kHeight, kButtonWidth,
                                 kButtonHeight, kMargin);
    HWND w =
        CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, wc.lpszClassName,
                        win32::Widen(kSessionTitle).c_str(), WS_POPUP | WS_BORDER, l.window.x,
                        l.window.y, l.window.w, l.window.h, nullptr, nullptr, wc.hInstance, this);
    if (w) {
      if (!SetWindowDisplayAffinity(w, WDA_EXCLUDEFROMCAPTURE)) {
        SetWindowDisplayAffinity(w, WDA_MONITOR);
      }
      auto child = [&](const wchar_t* cls, const std::string& text, DWORD style, int id,
                       const Box& b) {
        return CreateWindowExW(0, cls, win32::Widen(text).c_str(), WS_CHILD | style, b.x, b.y, b.w,
                               b.h, w, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               wc.hInstance, nullptr);
      };
      line1_ = child(L"STATIC", "", WS_VISIBLE, 0, {10, 10, 250, 22});
      line2_ = child(L"STATIC", "", WS_VISIBLE, 0, {10, 40, 250, 22});
      endBtn_ = child(L"BUTTON", kEndButton, BS_PUSHBUTTON, kEndId, l.end);
      allow_ = child(L"BUTTON", kAllowButton, BS_PUSHBUTTON, kAllowId, l.allow);
      deny_ = child(L"BUTTON", kDenyButton, BS_PUSHBUTTON, kDenyId, l.deny);
      SetTimer(w, kTick, 1000, nullptr);
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = w;
      available_ = w != nullptr;
      ready_ = true;
      if (stop_ && w) PostMessageW(w, WM_CLOSE, 0, 0);
    }
    started_.notify_all();
    if (!w) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
    }
    if (auto answer = state_.Withdraw()) answer(Answer::TimedOut);
  }

  void clicked(int id) {
    if (id == kEndId) {
      if (auto end = state_.ClickEnd(shown_)) end();
    } else if (id == kAllowId || id == kDenyId) {
      if (auto answer = state_.ClickAnswer(shown_))
        answer(id == kAllowId ? Answer::Allowed : Answer::Denied);
    }
    update();
  }

  void update() {
    std::function<void(Answer)> expired;
    const View v = state_.Current(Clock::now(), &expired);
    const bool asking = v.mode == View::Asking, visible = v.mode != View::Hidden;
    shown_ = v.mode;
    if (expired) expired(Answer::TimedOut);
    SetWindowTextW(line1_, win32::Widen(v.line1).c_str());
    SetWindowTextW(line2_, win32::Widen(v.line2).c_str());
    ShowWindow(endBtn_, visible && !asking ? SW_SHOWNOACTIVATE : SW_HIDE);
    ShowWindow(allow_, asking ? SW_SHOWNOACTIVATE : SW_HIDE);
    ShowWindow(deny_, asking ? SW_SHOWNOACTIVATE : SW_HIDE);
    if (visible) {
      SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    } else {
      ShowWindow(hwnd_, SW_HIDE);
    }
  }

  std::thread thread_;
  std::condition_variable started_;
  bool available_ = false;
  HWND line1_ = nullptr, line2_ = nullptr, endBtn_ = nullptr, allow_ = nullptr, deny_ = nullptr;
  View::Mode shown_ = View::Hidden;  // on the window's thread

  std::mutex mu_;  // guards the fields below
  bool ready_ = false;
  bool stop_ = false;
  HWND hwnd_ = nullptr;

  NoticeState state_;
};

}  // namespace

std::unique_ptr<Notice> NewNotice() { return std::make_unique<WinNotice>(); }

}  // namespace tessaran::notice
