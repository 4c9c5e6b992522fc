// X11 implementation of the injection seam. Pointer and keyboard events go through XTest on a
// connection shared under a lock; the clipboard is served by a thread of its own, with its own
// connection, that owns the CLIPBOARD selection until another program takes it.
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input.h"
#include "input_platform.h"

// Xlib defines macros (None, Bool, Status) that clash with names in our headers: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "x11_display.h"

namespace tessaran::input {

// Xlib's default handlers end the process on any protocol error (for example a requestor
// window that vanished while we answered it) and on a lost connection. A protocol error only
// means that one event was lost; a lost connection is marked in the flag the display was
// opened with, and its owner closes it and opens a new one when next needed.
namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(Display*) { return 0; }
void markDisplayLost(Display*, void* lost) { *static_cast<std::atomic<bool>*>(lost) = true; }

}  // namespace

Display* openDisplay(std::atomic<bool>* lost) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(ignoreXIOError);
  });
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy != nullptr) {
    *lost = false;
    XSetIOErrorExitHandler(dpy, markDisplayLost, lost);
  }
  return dpy;
}

namespace {

// The evdev code of the key at the place of a set 1 scan code; 0 when there is none. The X
// keycode is the evdev code + 8, and the server's keymap decides the character.
int evdevCode(std::uint16_t scan, bool extended) {
  if (!extended) return scan >= 0x01 && scan <= 0x58 ? scan : 0;
  switch (scan) {
    case 0x1C:
      return KEY_KPENTER;
    case 0x1D:
      return KEY_RIGHTCTRL;
    case 0x35:
      return KEY_KPSLASH;
    case 0x37:
      return KEY_SYSRQ;
    case 0x38:
      return KEY_RIGHTALT;
    case 0x45:
      return KEY_NUMLOCK;  // Windows sends NumLock as an extended key
    case 0x47:
      return KEY_HOME;
    case 0x48:
      return KEY_UP;
    case 0x49:
      return KEY_PAGEUP;
    case 0x4B:
      return KEY_LEFT;
    case 0x4D:
      return KEY_RIGHT;
    case 0x4F:
      return KEY_END;
    case 0x50:
      return KEY_DOWN;
    case 0x51:
      return KEY_PAGEDOWN;
    case 0x52:
      return KEY_INSERT;
    case 0x53:
      return KEY_DELETE;
    case 0x5B:
      return KEY_LEFTMETA;
    case 0x5C:
      return KEY_RIGHTMETA;
    case 0x5D:
      return KEY_COMPOSE;
    default:
      return 0;
  }
}

// A single wheel event never clicks more than this many notches; the rest is dropped.
constexpr int kMaxNotchesPerEvent = 100;

class Injector {
 public:
  ~Injector() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  void Send(const Record& r) {
    std::lock_guard lock(mu_);
    // A connection that turns out to be lost (the X server restarted) is opened again and the
    // event sent once more.
    long wheelV = wheelV_, wheelH = wheelH_;
    for (int attempt = 0; attempt < 2; ++attempt) {
      wheelV_ = wheelV;
      wheelH_ = wheelH;
      if (!connect()) return;
      if (r.Type == kInputKeyboard) {
        sendKey(r);
      } else {
        sendMouse(r);
      }
      XSync(dpy_, False);
      if (!lost_) return;
    }
  }

 private:
  bool connect() {
    if (dpy_ != nullptr && lost_) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
    }
    if (dpy_ != nullptr) return true;
    dpy_ = openDisplay(&lost_);
    if (dpy_ == nullptr) return false;
    // Part of a notch turned on another server is not owed to this one.
    wheelV_ = wheelH_ = 0;
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) {
      log::Print("[input] XTest non disponibile sul display X");
    }
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
    return true;
  }

  void sendKey(const Record& r) {
    int code = evdevCode(r.Scan, (r.Flags & kKeyEventExtendedKey) != 0);
    if (code == 0) return;
    int keycode = code + 8;
    if (keycode < minKeycode_ || keycode > maxKeycode_) return;
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), (r.Flags & kKeyEventKeyUp) == 0,
                      CurrentTime);
  }

  void sendMouse(const Record& r) {
    if (r.Flags & kMouseEventMove) {
      // Absolute 0..65535 spans the default screen: pixel = value * size / 65536.
      int screen = DefaultScreen(dpy_);
      long w = DisplayWidth(dpy_, screen), h = DisplayHeight(dpy_, screen);
      long x = static_cast<long>(std::clamp(r.Dx, 0, kAbsoluteMax)) * w / (kAbsoluteMax + 1);
      long y = static_cast<long>(std::clamp(r.Dy, 0, kAbsoluteMax)) * h / (kAbsoluteMax + 1);
      XTestFakeMotionEvent(dpy_, screen, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    }
    struct ButtonFlag {
      std::uint32_t flag;
      unsigned button;
      bool down;
    };
    static constexpr ButtonFlag kButtons[] = {
        {kMouseEventLeftDown, 1, true},   {kMouseEventLeftUp, 1, false},
        {kMouseEventMiddleDown, 2, true}, {kMouseEventMiddleUp, 2, false},
        {kMouseEventRightDown, 3, true},  {kMouseEventRightUp, 3, false},
    };
    for (const auto& b : kButtons) {
      if (r.Flags & b.flag) XTestFakeButtonEvent(dpy_, b.button, b.down, CurrentTime);
    }
    // The wheel counts in 120ths of a notch, positive away from the user (up) and to the
    // right; X clicks buttons 4/5 (up/down) and 6/7 (left/right) once per notch.
    if (r.Flags & kMouseEventWheel) wheel(wheelV_, r.MouseData, 4, 5);
    if (r.Flags & kMouseEventHWheel) wheel(wheelH_, r.MouseData, 7, 6);
  }

  void wheel(long& acc, std::int32_t amount, unsigned positive, unsigned negative) {
    acc += amount;
    long notches = acc / kWheelDelta;
    acc -= notches * kWheelDelta;
    notches = std::clamp<long>(notches, -kMaxNotchesPerEvent, kMaxNotchesPerEvent);
    unsigned button = notches > 0 ? positive : negative;
    for (long i = 0; i < std::labs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_ = false;
  int minKeycode_ = 8, maxKeycode_ = 255;
  long wheelV_ = 0, wheelH_ = 0;  // remainders below one notch, kept for the next event
};

Injector& injector() {
  static Injector i;
  return i;
}

// Texts above this size go out in pieces (the INCR protocol), also when the server would take
// them whole.
constexpr std::size_t kIncrChunk = 256 * 1024;

// The clipboard text as X clients read it: the target's data and its type.
struct ClipData {
  std::string utf8;    // UTF8_STRING
  std::string latin1;  // STRING: ISO 8859-1, '?' for characters outside it
};

ClipData makeClipData(std::string_view text) {
  // Readers of the Windows clipboard see the text end at its first zero character; do the same.
  text = text.substr(0, text.find('\0'));
  ClipData d;
  d.utf8 = sanitizeUtf8(text);
  for (std::size_t i = 0; i < d.utf8.size();) {
    char32_t cp = decodeUtf8(d.utf8, i);
    d.latin1.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return d;
}

class ClipboardOwner {
 public:
  ~ClipboardOwner() { stop(); }

  Error Set(std::string_view text) {
    std::lock_guard lock(mu_);
    stop();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Error(fmt::format("eventfd: errno {}", errno));
    std::promise<Error> ready;
    auto result = ready.get_future();
    thread_ = std::thread(&ClipboardOwner::run, this, makeClipData(text), std::move(ready));
    Error err = result.get();
    if (err) stop();
    return err;
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    const std::string* data;
    std::size_t offset;
  };

  void stop() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
      thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
  }

  void run(ClipData data, std::promise<Error> ready) {
    Display* dpy = openDisplay(&lost_);
    if (dpy == nullptr) {
      ready.set_value(Error("cannot open the X display"));
      return;
    }
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win, PropertyChangeMask);
    atoms_.clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    atoms_.targets = XInternAtom(dpy, "TARGETS", False);
    atoms_.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    atoms_.incr = XInternAtom(dpy, "INCR", False);
    Atom stamp = XInternAtom(dpy, "TESSARAN_TIMESTAMP", False);

    // Ownership needs a real server time: a zero-length append to our own window yields one.
    XChangeProperty(dpy, win, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    bool owned = false;
    if (waitForStamp(dpy, win, stamp)) {
      XSetSelectionOwner(dpy, atoms_.clipboard, win, ownedSince_);
      owned = XGetSelectionOwner(dpy, atoms_.clipboard) == win && !lost_;
    }
    if (!owned) {
      XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
      ready.set_value(Error("the X server refused the clipboard ownership"));
      return;
    }
    long maxRequest = XExtendedMaxRequestSize(dpy);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(dpy);
    chunk_ = std::min<std::size_t>(kIncrChunk, static_cast<std::size_t>(maxRequest) * 4 - 1024);
    ready.set_value({});

    serve(dpy, win, data);

    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }

  // Waits (a few seconds at most) for the PropertyNotify of our timestamp property and keeps
  // its server time in ownedSince_.
  bool waitForStamp(Display* dpy, Window win, Atom stamp) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!lost_) {
      XEvent ev;
      while (XCheckTypedWindowEvent(dpy, win, PropertyNotify, &ev)) {
        if (ev.xproperty.atom == stamp) {
          ownedSince_ = ev.xproperty.time;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      XPending(dpy);  // reads what arrived
    }
    return false;
  }

  // Answers requests until another client takes the selection or stop() wakes us.
  void serve(Display* dpy, Window win, const ClipData& data) {
    std::vector<Transfer> transfers;
    while (!lost_) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
          case SelectionClear:
            if (ev.xselectionclear.window == win) return;
            break;
          case SelectionRequest:
            answer(dpy, ev.xselectionrequest, data, transfers);
            break;
          case PropertyNotify:
            if (ev.xproperty.state == PropertyDelete)
              continueTransfer(dpy, ev.xproperty, transfers);
            break;
          default:
            break;
        }
      }
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  void answer(Display* dpy, const XSelectionRequestEvent& req, const ClipData& data,
              std::vector<Transfer>& transfers) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Obsolete clients name no property: the target's name serves.
    Atom property = req.property == None ? req.target : req.property;
    bool current = req.time == CurrentTime || req.time >= ownedSince_;
    if (req.selection == atoms_.clipboard && current) {
      if (req.target == atoms_.targets) {
        Atom list[] = {atoms_.targets, atoms_.utf8, XA_STRING};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
        reply.property = property;
      } else if (req.target == atoms_.utf8 || req.target == XA_STRING) {
        const std::string& text = req.target == atoms_.utf8 ? data.utf8 : data.latin1;
        if (text.size() > chunk_) {
          // INCR: announce the size, then one piece each time the requestor deletes the
          // property, and a zero-length piece at the end.
          XSelectInput(dpy, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(text.size());
          XChangeProperty(dpy, req.requestor, property, atoms_.incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          std::erase_if(transfers, [&](const Transfer& t) {
            return t.requestor == req.requestor && t.property == property;
          });
          transfers.push_back({req.requestor, property, req.target, &text, 0});
        } else {
          XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
        }
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void continueTransfer(Display* dpy, const XPropertyEvent& ev, std::vector<Transfer>& transfers) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == ev.window && t.property == ev.atom;
    });
    if (it == transfers.end()) return;
    std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0) {
      Window requestor = it->requestor;
      transfers.erase(it);
      bool more = std::any_of(transfers.begin(), transfers.end(),
                              [&](const Transfer& t) { return t.requestor == requestor; });
      if (!more) XSelectInput(dpy, requestor, NoEventMask);
    }
    XFlush(dpy);
  }

  std::mutex mu_;  // one Set at a time
  std::thread thread_;
  int wakeFd_ = -1;
  std::atomic<bool> lost_ = false;
  // Used only by the serving thread.
  struct {
    Atom clipboard, targets, utf8, incr;
  } atoms_{};
  Time ownedSince_ = CurrentTime;
  std::size_t chunk_ = kIncrChunk;
};

ClipboardOwner& clipboardOwner() {
  static ClipboardOwner o;
  return o;
}

}  // namespace

ScreenSize GetScreenSize() {
  std::atomic<bool> lost = false;
  Display* dpy = openDisplay(&lost);
  if (dpy == nullptr) return {};
  int screen = DefaultScreen(dpy);
  ScreenSize s{DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  XCloseDisplay(dpy);
  return s;
}

void sendRecord(const Record& r) { injector().Send(r); }

Error setClipboard(std::string_view text) { return clipboardOwner().Set(text); }

}  // namespace tessaran::input
