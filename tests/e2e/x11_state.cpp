// What the X server shows, for the browser tests of injected input. Prints one JSON object on
// standard output (the display comes from $DISPLAY):
//   x11_state
//       the keycodes of pressed keys, the pointer's button mask and its position:
//       {"keys":[50],"buttons":256,"x":320,"y":360}
//   x11_state buttons <count> <timeout ms>
//       covers the screen with a window, prints "ready" once it is shown, then collects the
//       numbers of the buttons pressed on it (4/5 wheel up/down, 6/7 left/right) until count
//       presses or the time-out: {"buttons":[5,5,7]}
// Exit status 1 when the display cannot be opened, 2 on bad arguments.
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void printState(Display* dpy) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  std::printf("{\"keys\":[");
  bool first = true;
  for (int code = 0; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) {
      std::printf("%s%d", first ? "" : ",", code);
      first = false;
    }
  }
  std::printf("],\"buttons\":%u,\"x\":%d,\"y\":%d}\n",
              mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), rootX,
              rootY);
}

void collectButtons(Display* dpy, int count, int timeoutMs) {
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                             DisplayHeight(dpy, screen), 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XEvent ev;
  do {
    XWindowEvent(dpy, win, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<unsigned> buttons;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (static_cast<int>(buttons.size()) < count) {
    while (XPending(dpy) > 0 && static_cast<int>(buttons.size()) < count) {
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress) buttons.push_back(ev.xbutton.button);
    }
    if (static_cast<int>(buttons.size()) >= count) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
  std::printf("{\"buttons\":[");
  for (std::size_t i = 0; i < buttons.size(); ++i) std::printf("%s%u", i ? "," : "", buttons[i]);
  std::printf("]}\n");
  XDestroyWindow(dpy, win);
}

}  // namespace

int main(int argc, char** argv) {
  const bool watch = argc == 4 && std::strcmp(argv[1], "buttons") == 0;
  if (argc != 1 && !watch) {
    std::fprintf(stderr, "usage: x11_state [buttons <count> <timeout ms>]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x11_state: cannot open display\n");
    return 1;
  }
  if (watch) {
    collectButtons(dpy, std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    printState(dpy);
  }
  XCloseDisplay(dpy);
  return 0;
}
