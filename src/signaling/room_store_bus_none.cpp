// A build without the bus client: the relay runs alone.
#include "room_store_bus.h"

namespace tessaran::signaling {

bool BusSupported() { return false; }

std::unique_ptr<RoomStore> NewBusRoomStore(const std::vector<std::string>&, int, std::size_t,
                                           std::size_t, Error& err) {
  err = Error("questo relay è stato compilato senza il client NATS (-nats non disponibile)");
  return nullptr;
}

}  // namespace tessaran::signaling
