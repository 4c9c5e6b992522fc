// X11 implementation of the injection seam: XTest for pointer and keys, a selection owner
// thread for the clipboard.
#include "input.h"
#include "input_platform.h"

// Xlib defines macros (None, Bool, Status) that clash with names in our headers: include it last.
#include <X11/Xlib.h>

namespace tessaran::input {

ScreenSize GetScreenSize() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return {};
  int screen = DefaultScreen(dpy);
  ScreenSize s{DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  XCloseDisplay(dpy);
  return s;
}

}  // namespace tessaran::input
