#include "bus_connection.h"

namespace tessaran::signaling {

natsStatus UseSharedDelivery(natsOptions* opts) {
  return natsOptions_UseGlobalMessageDelivery(opts, true);
}

}  // namespace tessaran::signaling
