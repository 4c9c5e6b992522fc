// The viewer's control messages.
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

void HostAgent::handleControl(const protocol::ControlMessage& msg) {
  if (msg.Type == "quality") {
    changeQuality(msg.Preset);
  }
}

}  // namespace tessaran::webrtcagent
