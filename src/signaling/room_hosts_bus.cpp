// What a node does for the hosts among its clients: it keeps their rooms, answers the joins of
// viewers on any node, takes in the viewers' messages and lets viewers go.
#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling::busstore {

void busRoomStore::closeViewer(const std::string& code, const std::string& id) {
  publish(viewersSubject(code), "close " + id + " " + node_);
}

void busRoomStore::dropHosted(const std::string& code,
                              std::map<std::string, hostedRoom>::iterator it) {
  (void)code;
  unsubscribe(it->second.sub);
  hosted_.erase(it);
}

RoomStore::JoinResult busRoomStore::joinHost(const std::string& code, const MemberPtr& m,
                                             bool owner) {
  {
    std::lock_guard lock(mu_);
    if (auto it = hosted_.find(code); it != hosted_.end()) {
      hostedRoom& r = it->second;
      if (!owner && r.host->Addr() != m->Addr()) return JoinResult::HostSlotTaken;
      r.host->Close();
      r.host = m;
      if (!r.viewer.empty()) {
        m->Deliver(Notice("peer_ready", protocol::kRoleViewer, &r.viewer.addr));
        toViewer(code, r.viewer, Notice("peer_joined", protocol::kRoleHost));
        ++counters.pairings;
      }
      if (!r.pending.empty()) {
        m->Deliver(Notice("peer_joined", protocol::kRoleViewer, &r.pending.addr, true));
        toViewer(code, r.pending, Notice("peer_joined", protocol::kRoleHost));
      }
      return JoinResult::Joined;
    }
  }
  if (!connected()) return JoinResult::Full;
  // A host on another node gives its place up only to the code's owner or its own address.
  std::string reply;
  const natsStatus s =
      request(hostSubject(code), fmt::format("takeover {} {}", m->Addr(), owner ? 1 : 0), reply);
  if (s == NATS_OK && reply != "ok") return JoinResult::HostSlotTaken;
  if (s != NATS_OK && s != NATS_NO_RESPONDERS) {
    // The node that holds the code does not answer. The code's owner takes it back at once;
    // anyone else once that node's presence has lapsed. Should the silent node wake up, it
    // finds its presence taken and lets its host go.
    if (!connected() || !(owner || presenceLapsed(code))) return JoinResult::Full;
  }
  // The presence goes first, so that whoever sees the room also finds it on the bus.
  std::uint64_t rev = 0;
  if (kv_->PutPresence(code, presenceValue(m->Addr()), rev) != NATS_OK) rev = 0;
  {
    std::lock_guard lock(mu_);
    if (hosted_.count(code)) return JoinResult::HostSlotTaken;  // another host of ours won
    if (hosted_.size() + viewers_.size() >= maxRooms_) return JoinResult::Full;
    hostedRoom r;
    r.host = m;
    r.presenceRev = rev;
    r.sub = subscribe(code, true);
    if (!r.sub) return JoinResult::Full;
    hosted_.emplace(code, std::move(r));
    ++counters.hosts;
  }
  // Once the servers know where the room lives, viewers already waiting anywhere present
  // themselves again.
  natsConnection_FlushTimeout(nc_, kRequestMs);
  publish(viewersSubject(code), "host_up " + node_);
  std::lock_guard lock(mu_);
  if (auto it = hosted_.find(code); it != hosted_.end() && it->second.host == m) {
    it->second.announcementsLeft = kAnnouncementsAgain;
  }
  return JoinResult::Joined;
}

std::string busRoomStore::forHost(const std::string& code, const std::vector<std::string>& w,
                                  std::string_view body) {
  auto it = hosted_.find(code);
  if (it == hosted_.end()) return {};
  hostedRoom& r = it->second;
  const std::string& op = w[0];
  if (op == "look") return "host " + r.host->Addr();
  if (op == "takeover" && w.size() >= 3) {
    if (w[2] != "1" && w[1] != r.host->Addr()) return "taken";
    r.host->Close();
    --counters.hosts;
    dropHosted(code, it);
    return "ok";
  }
  if (op == "join" && w.size() >= 3) {
    if (w[1] == r.viewer.id) return "ok " + r.viewer.link.id;
    if (w[1] == r.pending.id) return "ok " + r.pending.link.id;
    viewerRef v{w[1], w[2], {}};
    // A pairing of its own, so that nothing of an earlier admission is taken for it.
    v.link.id = fmt::format("{}.{}", node_, ++nextPairing_);
    const bool waits = !r.viewer.empty();
    if (waits) {
      // A session may be running: the newcomer waits until the host admits it.
      endPairing(code, r.pending, "close");
      r.pending = std::move(v);
    } else {
      r.viewer = std::move(v);
      ++counters.pairings;
    }
    viewerRef& admitted = waits ? r.pending : r.viewer;
    const std::string addr = admitted.addr;
    const std::string pairing = admitted.link.id;
    toViewer(code, admitted, Notice("peer_ready", protocol::kRoleHost));
    r.host->Deliver(Notice("peer_joined", protocol::kRoleViewer, &addr, waits));
    return "ok " + pairing;
  }
  viewerRef* from = !w[1].empty() && w[1] == r.viewer.id    ? &r.viewer
                    : !w[1].empty() && w[1] == r.pending.id ? &r.pending
                                                            : nullptr;
  if (op == "msg" && w.size() >= 4) {
    if (!from || from->link.id != w[2] ||
        !receiveNumbered({code, from->id, true, w[2]}, from->link, w[3]))
      return {};
    Envelope e;
    e.Object = std::string(body);
    r.host->Deliver(RenderEnvelope(e, from == &r.pending));
    return {};
  }
  if (op == "leave" && w.size() >= 4) {
    // The last line of the pairing: what the viewer sent before it has been delivered.
    if (from && from->link.id == w[2] &&
        receiveNumbered({code, from->id, true, w[2]}, from->link, w[3])) {
      viewerGone(code, r, w[1]);
    }
    return {};
  }
  if (op == "leave" && w.size() == 2) viewerGone(code, r, w[1]);
  return {};
}

void busRoomStore::viewerGone(const std::string& code, hostedRoom& r, const std::string& id,
                              bool keep) {
  viewerRef* gone = id == r.viewer.id ? &r.viewer : id == r.pending.id ? &r.pending : nullptr;
  if (gone && keep) {
    // Kept to acknowledge its leave again; what the room still had for it has nobody to go to.
    gone->link.out = StreamSender{};
    endLink({code, id, true, gone->link.id}, std::move(gone->link));
  }
  if (id == r.viewer.id) {
    r.viewer = {};
    r.host->Deliver(Notice("peer_left", protocol::kRoleViewer));
    if (!r.pending.empty()) {
      // The one waiting becomes the room's viewer; the host meets it as a plain newcomer.
      r.viewer = std::move(r.pending);
      r.pending = {};
      r.host->Deliver(Notice("peer_joined", protocol::kRoleViewer, &r.viewer.addr));
      ++counters.pairings;
    }
  } else if (id == r.pending.id) {
    r.pending = {};
  }
}

}  // namespace tessaran::signaling::busstore
