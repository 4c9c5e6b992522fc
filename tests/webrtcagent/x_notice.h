// The host's notice as the person at the PC meets it on the X server: the override-redirect
// window on top, its title, and its buttons clicked with XTest (Xlib stays out of the tests).
#pragma once

#include <memory>
#include <string>

namespace tessaran::webrtcagent {

class XNotice {
 public:
  explicit XNotice(const std::string& display);
  ~XNotice();
  bool Ok() const;
  // The title of the notice window on the screen now; empty when none is shown.
  std::string Shown();
  // Clicks the button of this label on the notice shown; false when there is none.
  bool Click(const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::webrtcagent
