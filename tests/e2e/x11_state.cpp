// Prints what the X server holds down, for the browser tests: the keycodes of pressed keys and
// the pointer's button mask, as one JSON object on standard output.
//   x11_state            (display from $DISPLAY)
// Exit status 1 when the display cannot be opened.
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x11_state: cannot open display\n");
    return 1;
  }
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
  XCloseDisplay(dpy);
  return 0;
}
