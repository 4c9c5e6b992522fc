// The notice on X11: an override-redirect window in the top right corner of the screen, raised
// again every second so that ordinary windows do not cover it. Its buttons are child windows
// named by their labels. An X11 capture cannot leave a window out, so the window stays small.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "core.h"
#include "notice.h"
#include "notice_view.h"
// Xlib's macros (None, Status, ...) clash with names in our headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessaran::notice {
namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(Display*) { return 0; }
void markLost(Display*, void* lost) { *static_cast<std::atomic<bool>*>(lost) = true; }

constexpr int kWidth = 420, kHeight = 70, kMargin = 8;
constexpr int kButtonWidth = 84, kButtonHeight = 26;

std::string clockNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

class X11Notice final : public Notice {
 public:
  X11Notice() : state_(clockNow) {
    static std::once_flag once;
    std::call_once(once, [] {
      XInitThreads();
      XSetErrorHandler(ignoreXError);
      XSetIOErrorHandler(ignoreXIOError);
    });
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSetIOErrorExitHandler(dpy_, markLost, &lost_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return;
    }
    createWindows();
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Notice() override {
    if (!dpy_) return;
    stop_ = true;
    wake();
    thread_.join();
    if (!lost_) {
      if (font_) XFreeFont(dpy_, font_);
      XFreeGC(dpy_, gc_);
      XCloseDisplay(dpy_);
    }
    close(wake_[0]);
    close(wake_[1]);
  }

  bool Available() const override { return dpy_ != nullptr; }

  void ShowSession(const std::string& from, std::function<void()> end) override {
    state_.ShowSession(from, std::move(end));
    wake();
  }

  void HideSession() override {
    state_.HideSession();
    wake();
  }

  void Ask(const std::string& from, std::chrono::milliseconds timeout,
           std::function<void(Answer)> answer) override {
    if (!dpy_) {
      // Nobody can click: the question is refused at once, as after its time-out.
      if (answer) answer(Answer::TimedOut);
      return;
    }
    state_.Ask(from, timeout, std::move(answer));
    wake();
  }

  void CancelAsk() override {
    state_.CancelAsk();
    wake();
  }

 private:
  void wake() {
    if (!dpy_) return;
    const char c = 1;
    (void)!write(wake_[1], &c, 1);
  }

  Window button(const char* label, const Box& b) {
    const int scr = DefaultScreen(dpy_);
    Window w = XCreateSimpleWindow(dpy_, win_, b.x, b.y, b.w, b.h, 1, BlackPixel(dpy_, scr),
                                   WhitePixel(dpy_, scr));
    XStoreName(dpy_, w, label);
    XSelectInput(dpy_, w, ExposureMask | ButtonPressMask);
    return w;
  }

  void createWindows() {
    const int scr = DefaultScreen(dpy_);
    const Window root = RootWindow(dpy_, scr);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const bool trueColor = DefaultDepth(dpy_, scr) >= 24;
    a.background_pixel = trueColor ? 0x8a1020 : BlackPixel(dpy_, scr);
    a.border_pixel = WhitePixel(dpy_, scr);
    a.event_mask = ExposureMask;
    const Layout l =
        PlaceNotice(DisplayWidth(dpy_, scr), kWidth, kHeight, kButtonWidth, kButtonHeight, kMargin);
    win_ = XCreateWindow(dpy_, root, l.window.x, l.window.y, l.window.w, l.window.h, 1,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
    XClassHint hint{const_cast<char*>("tessaran-notice"), const_cast<char*>("Tessaran")};
    XSetClassHint(dpy_, win_, &hint);
    end_button_ = button(kEndButton, l.end);
    allow_ = button(kAllowButton, l.allow);
    deny_ = button(kDenyButton, l.deny);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    font_ = XLoadQueryFont(dpy_, "fixed");
    if (font_) XSetFont(dpy_, gc_, font_->fid);
  }

  void layout(const View& v) {
    XStoreName(dpy_, win_, v.mode == View::Asking ? kAskTitle : kSessionTitle);
    if (v.mode == View::Asking) {
      XUnmapWindow(dpy_, end_button_);
      XMapWindow(dpy_, allow_);
      XMapWindow(dpy_, deny_);
    } else {
      XUnmapWindow(dpy_, allow_);
      XUnmapWindow(dpy_, deny_);
      XMapWindow(dpy_, end_button_);
    }
    if (v.mode == View::Hidden) {
      XUnmapWindow(dpy_, win_);
    } else {
      XMapRaised(dpy_, win_);
    }
  }

  void drawText(Window w, int x, int y, const std::string& s, unsigned long pixel) {
    XSetForeground(dpy_, gc_, pixel);
    XDrawString(dpy_, w, gc_, x, y, s.data(), static_cast<int>(s.size()));
  }

  void draw(const View& v) {
    if (v.mode == View::Hidden) return;
    const int scr = DefaultScreen(dpy_);
    XClearWindow(dpy_, win_);
    drawText(win_, 10, 28, v.line1, WhitePixel(dpy_, scr));
    drawText(win_, 10, 48, v.line2, WhitePixel(dpy_, scr));
    for (auto [w, label] : {std::pair{end_button_, kEndButton}, std::pair{allow_, kAllowButton},
                            std::pair{deny_, kDenyButton}}) {
      XClearWindow(dpy_, w);
      drawText(w, 12, 17, label, BlackPixel(dpy_, scr));
    }
  }

  void loop() {
    View shown;
    bool firstDraw = true;
    for (;;) {
      // Callbacks taken under the lock and run after it.
      std::function<void()> endNow;
      std::function<void(Answer)> answerNow, expired;
      Answer answer = Answer::TimedOut;

      while (!lost_ && XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == Expose) {
          firstDraw = true;
        } else if (e.type == ButtonPress) {
          const Window w = e.xbutton.window;
          if (w == end_button_) {
            if (auto fn = state_.ClickEnd(shown.mode)) endNow = std::move(fn);
          } else if (w == allow_ || w == deny_) {
            if (auto fn = state_.ClickAnswer(shown.mode)) {
              answerNow = std::move(fn);
              answer = w == allow_ ? Answer::Allowed : Answer::Denied;
            }
          }
        }
      }

      const bool stop = stop_;
      if (lost_) expired = state_.Withdraw();
      Clock::duration untilDeadline{};
      const View want = state_.Current(Clock::now(), &expired, &untilDeadline);
      if (endNow) endNow();
      if (answerNow) answerNow(answer);
      if (expired) expired(Answer::TimedOut);
      if (stop) break;

      if (!lost_) {
        if (!(want == shown)) {
          layout(want);
          firstDraw = true;
        } else if (want.mode != View::Hidden) {
          XRaiseWindow(dpy_, win_);  // stays above windows opened meanwhile
        }
        if (firstDraw) draw(want);
        firstDraw = false;
        shown = want;
        XFlush(dpy_);
      }

      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {lost_ ? -1 : ConnectionNumber(dpy_), POLLIN, 0}};
      int timeout = -1;
      if (want.mode != View::Hidden) timeout = 1000;
      if (want.mode == View::Asking) {
        // Wake for the next whole second of the countdown, or the deadline itself.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(untilDeadline).count() % 1000;
        timeout = static_cast<int>(ms == 0 ? 1000 : ms);
      }
      poll(fds, 2, timeout);
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  int wake_[2] = {-1, -1};
  Window win_ = 0, end_button_ = 0, allow_ = 0, deny_ = 0;
  GC gc_{};
  XFontStruct* font_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  NoticeState state_;
};

}  // namespace

std::unique_ptr<Notice> NewNotice() { return std::make_unique<X11Notice>(); }

}  // namespace tessaran::notice
