// A build without a WebRTC stack: an admitted offer ends the previous session and is refused
// with this error, which the viewer receives as the "bye" reason.
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

Error HostAgent::startWebRTC(const ContextPtr& /*ctx*/, const std::string& /*sdp*/) {
  closeSession();
  return Error("WebRTC non disponibile in questa build");
}

}  // namespace tessaran::webrtcagent
