// What an X server holds down, read apart from the tests (Xlib's macros clash with C++ names).
#pragma once

#include <memory>
#include <string>

namespace tessaran::webrtcagent {

class XState {
 public:
  // Connects to the display; Ok() is false when it cannot.
  explicit XState(const std::string& display);
  ~XState();
  bool Ok() const;
  // The key of this keysym name ("a", "Shift_L") is held down.
  bool KeyHeld(const char* keysym);
  // Pointer button 1, 2 or 3 is held down.
  bool ButtonHeld(int button);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::webrtcagent
