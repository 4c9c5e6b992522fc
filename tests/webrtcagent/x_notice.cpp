#include "x_notice.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace tessaran::webrtcagent {
namespace {

std::vector<Window> children(Display* d, Window w) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

std::string name(Display* d, Window w) {
  char* n = nullptr;
  std::string out;
  if (XFetchName(d, w, &n) && n) {
    out = n;
    XFree(n);
  }
  return out;
}

bool viewable(Display* d, Window w, bool* overrideRedirect = nullptr) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return false;
  if (overrideRedirect) *overrideRedirect = a.override_redirect;
  return a.map_state == IsViewable;
}

// The viewable override-redirect window on top of the others with a name.
Window noticeWindow(Display* d) {
  const auto top = children(d, DefaultRootWindow(d));
  for (auto it = top.rbegin(); it != top.rend(); ++it) {  // top of the stack first
    bool overrideRedirect = false;
    if (viewable(d, *it, &overrideRedirect) && overrideRedirect && !name(d, *it).empty()) {
      return *it;
    }
  }
  return 0;
}

}  // namespace

struct XNotice::Impl {
  Display* d = nullptr;
};

XNotice::XNotice(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}

XNotice::~XNotice() {
  if (impl_->d != nullptr) XCloseDisplay(impl_->d);
}

bool XNotice::Ok() const { return impl_->d != nullptr; }

std::string XNotice::Shown() {
  Window w = noticeWindow(impl_->d);
  return w ? name(impl_->d, w) : std::string();
}

bool XNotice::Click(const std::string& label) {
  Display* d = impl_->d;
  const Window notice = noticeWindow(d);
  if (!notice) return false;
  for (Window b : children(d, notice)) {
    if (name(d, b) != label || !viewable(d, b)) continue;
    XWindowAttributes a{};
    XGetWindowAttributes(d, b, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, b, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return true;
  }
  return false;
}

}  // namespace tessaran::webrtcagent
