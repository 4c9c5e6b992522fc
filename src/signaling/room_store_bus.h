// Rooms shared by several relay nodes over a NATS message bus (private to signaling).
//
// Each code has two subjects. "tessaran.room.<code>.host" is heard by the node whose client is
// the code's host: that node keeps the room (which viewer is admitted, which one waits) and
// answers joins. "tessaran.room.<code>.viewers" is heard by every node with a viewer of the
// code. A node subscribes only while it has a client of the code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core.h"
#include "room_store.h"

namespace tessaran::signaling {

// True when this build can reach a bus.
bool BusSupported();

// Connects to the bus servers (nats://host:port each; the connection keeps trying in the
// background when none answers yet); replicas: copies the bus keeps of the shared state;
// maxUnacked: what this node may hold in all of what it sent other nodes and they have not yet
// acknowledged (bytes). Null with err set when the URLs are unusable or the build has no bus
// client.
std::unique_ptr<RoomStore> NewBusRoomStore(const std::vector<std::string>& servers, int replicas,
                                           std::size_t maxRooms, std::size_t maxUnacked,
                                           Error& err);

}  // namespace tessaran::signaling
