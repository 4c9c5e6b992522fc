#include "x_state.h"

#include <X11/Xlib.h>

namespace tessaran::webrtcagent {

struct XState::Impl {
  Display* d = nullptr;
};

XState::XState(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}

XState::~XState() {
  if (impl_->d != nullptr) XCloseDisplay(impl_->d);
}

bool XState::Ok() const { return impl_->d != nullptr; }

bool XState::KeyHeld(const char* keysym) {
  char keys[32];
  XQueryKeymap(impl_->d, keys);
  const KeyCode code = XKeysymToKeycode(impl_->d, XStringToKeysym(keysym));
  return code != 0 && ((keys[code / 8] >> (code % 8)) & 1);
}

bool XState::ButtonHeld(int button) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(impl_->d, DefaultRootWindow(impl_->d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  const unsigned bit = button == 1 ? Button1Mask : button == 2 ? Button2Mask : Button3Mask;
  return (mask & bit) != 0;
}

}  // namespace tessaran::webrtcagent
