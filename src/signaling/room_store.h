// Where rooms live (private to signaling). The WebSocket hub speaks to clients; a RoomStore keeps
// who is in which room and carries messages between the two sides. The hub does not know whether
// the rooms are in this process or shared by several relay nodes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "code_bindings.h"

namespace tessaran::signaling {

// One client of a room as the store sees it (the hub's WebSocket client).
class RoomMember {
 public:
  virtual ~RoomMember() = default;
  virtual const std::string& Role() const = 0;
  // The client's address as text (a reverse proxy's forwarded address when it is trusted).
  virtual const std::string& Addr() const = 0;
  // Queues one message (a JSON object and a line feed); never blocks.
  virtual void Deliver(std::string line) = 0;
  // Ends the connection at once (the client was replaced).
  virtual void Close() = 0;
};

// One relayed message: its type and the JSON object as the sender wrote it, without any
// "pending" key, which only the store sets.
struct Envelope {
  std::string Type;
  bool Pending = false;  // the sender marked it "pending":true
  std::string Object;    // no line feed
};

// Parses a message to relay: a JSON object in valid UTF-8, nested no deeper than the protocol
// allows. Every "pending" key (in any letter case) is taken out into Pending.
bool ParseEnvelope(std::string_view text, const std::string& type, Envelope& out);
// The line to send: the object, "pending":true added when pending, and a line feed.
std::string RenderEnvelope(const Envelope& e, bool pending);

// A pairing notice {"type":T,"peer":P} and its line feed, with the viewer's address for the host
// and "pending":true when it concerns a viewer waiting for admission.
std::string Notice(std::string_view type, std::string_view peer, const std::string* addr = nullptr,
                   bool pending = false);

struct RoomCounters {
  std::atomic<std::int64_t> hosts{0};
  std::atomic<std::int64_t> viewers{0};  // pending viewers included
  std::atomic<std::uint64_t> pairings{0};
  std::atomic<std::uint64_t> messages{0};
  // Bytes sent to other relay nodes and kept until they acknowledge them (rooms on a bus).
  std::atomic<std::size_t> unackedBytes{0};
};

class RoomStore {
 public:
  virtual ~RoomStore() = default;

  struct Presence {
    bool host = false;         // a host is connected for the code
    std::string hostAddr;      // and its address
    bool available = false;    // a client may join (the room exists or there is room for it)
    bool unreachable = false;  // the rooms are shared by nodes that cannot be reached now
  };
  virtual Presence Look(const std::string& code) = 0;

  enum class JoinResult { Joined, HostSlotTaken, Full };
  // Places m in its room and sends the pairing notices. A host takes the slot of a connected
  // host only when owner is set (it proved the code is its own) or it comes from the same
  // address.
  virtual JoinResult Join(const std::string& code, const std::shared_ptr<RoomMember>& m,
                          bool owner) = 0;
  // m's connection ended; notices go to those who stay. Nothing happens for a replaced client.
  virtual void Leave(const std::string& code, const RoomMember* m) = 0;
  // Relays a message of from to the other side of its room.
  virtual void Send(const std::string& code, const RoomMember* from, const Envelope& msg) = 0;
  // Forgets every client (the server is stopping).
  virtual void Clear() = 0;
  // Whether clients can be paired now; state: a line for the health page ("" when nothing
  // beyond "ok" is to be said).
  virtual bool Healthy(std::string& state) {
    state.clear();
    return true;
  }
  // Code bindings that every node sharing these rooms sees; null when the relay keeps its own.
  // They must not outlive the store.
  virtual std::unique_ptr<CodeBindings> SharedBindings() { return nullptr; }

  RoomCounters counters;
};

// Rooms in this process.
std::unique_ptr<RoomStore> NewLocalRoomStore(std::size_t maxRooms);

}  // namespace tessaran::signaling
