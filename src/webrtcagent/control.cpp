// The viewer's control messages.
#include <cstdint>
#include <limits>

#include "input.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {
namespace {

// A button number that does not fit an int is no button at all (narrowing it could turn it
// into 0, the left button).
int buttonNumber(std::int64_t b) {
  if (b < std::numeric_limits<int>::min() || b > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(b);
}

}  // namespace

// Runs on the stack's thread that delivers the channel's messages, one at a time and in order,
// so a press and its release reach the host in the order the viewer sent them. The input calls
// take no agent lock.
void HostAgent::handleControl(std::uint64_t gen, const protocol::ControlMessage& msg) {
  // A message of a session that has ended could press a key after its keys were released.
  if (!isCurrent(gen)) return;
  const std::string& t = msg.Type;
  if (t == "mouse_move") {
    input::MoveMouse(msg.X, msg.Y);
  } else if (t == "mouse_down") {
    input::MouseButton(buttonNumber(msg.Button), true, msg.X, msg.Y);
  } else if (t == "mouse_up") {
    input::MouseButton(buttonNumber(msg.Button), false, msg.X, msg.Y);
  } else if (t == "mouse_wheel") {
    input::MouseWheel(msg.DeltaX, msg.DeltaY);
  } else if (t == "key_down") {
    input::SendKey(msg.Code, true);
  } else if (t == "key_up") {
    input::SendKey(msg.Code, false);
  } else if (t == "clipboard_set") {
    if (Error err = input::SetClipboardText(msg.Text)) {
      log::Printf("[input] Errore clipboard: {}", err.Text());
    }
  } else if (t == "quality") {
    changeQuality(gen, msg.Preset);
  }
}

bool HostAgent::isCurrent(std::uint64_t gen) {
  std::lock_guard lock(sessMu);
  return gen != 0 && gen == sessGen && pc;
}

}  // namespace tessaran::webrtcagent
