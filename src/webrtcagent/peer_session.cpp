#include "webrtcagent.h"

namespace tessaran::webrtcagent {

// Video sessions are not available in this build yet: an admitted offer ends the previous
// session and is refused with this error, which the viewer receives as the "bye" reason.
Error HostAgent::startWebRTC(const ContextPtr& /*ctx*/, const std::string& /*sdp*/) {
  closeSession();
  return Error("video non ancora disponibile su questo host");
}

}  // namespace tessaran::webrtcagent
