// What a node does for the viewers among its clients: it asks the room's node, wherever it is, to
// take them, and passes on what that node says to them.
#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling::busstore {

void busRoomStore::dropViewers(std::map<std::string, viewerSet>::iterator it) {
  unsubscribe(it->second.sub);
  viewers_.erase(it);
}

RoomStore::JoinResult busRoomStore::joinViewer(const std::string& code, const MemberPtr& m) {
  if (!connected()) return JoinResult::Full;
  const std::string id = fmt::format("{}-{}", node_, ++nextId_);
  {
    std::lock_guard lock(mu_);
    auto it = viewers_.find(code);
    if (it == viewers_.end()) {
      if (hosted_.size() + viewers_.size() >= maxRooms_) return JoinResult::Full;
      viewerSet vs;
      vs.sub = subscribe(code, false);
      if (!vs.sub) return JoinResult::Full;
      it = viewers_.emplace(code, std::move(vs)).first;
    }
    it->second.members.emplace(id, viewerEntry{m, {}, {}});
    ++counters.viewers;
  }
  // The answers to the join come on the viewers' subject: the servers must know it first.
  natsConnection_FlushTimeout(nc_, kRequestMs);
  std::string reply;
  const natsStatus s = request(hostSubject(code), joinLine(id, *m), reply);
  if (s == NATS_NO_RESPONDERS || (s == NATS_TIMEOUT && presenceLapsed(code))) {
    // No host anywhere: this viewer is the code's only one.
    m->Deliver("{\"type\":\"host_offline\"}\n");
    publish(viewersSubject(code), "viewer_new " + id);
    return JoinResult::Joined;
  }
  std::lock_guard lock(mu_);
  auto vs = viewers_.find(code);
  if (vs == viewers_.end()) return JoinResult::Joined;
  auto it = vs->second.members.find(id);
  if (it == vs->second.members.end()) return JoinResult::Joined;
  viewerEntry& v = it->second;
  const auto w = words(reply);
  if (s == NATS_OK && w.size() >= 2 && w[0] == "ok") {
    // The room took it: its pairing is known before the first line comes, so that a leave
    // right away travels in it.
    const std::string roomNode = w[1].substr(0, w[1].find('.'));
    if (v.link.id.empty() && (v.hostNode.empty() || v.hostNode == roomNode)) {
      v.hostNode = roomNode;
      v.link.id = w[1];
    }
  } else if (s != NATS_OK) {
    // The join or its answer was lost on the way (a bus server died, or the bus is
    // reconnecting): it is asked again until the room answers.
    rejoin(code, id, v);
  }
  return JoinResult::Joined;
}

void busRoomStore::forViewers(const std::string& code, const std::vector<std::string>& w,
                              std::string_view body) {
  auto vs = viewers_.find(code);
  if (vs == viewers_.end()) return;
  auto& members = vs->second.members;
  const std::string& op = w[0];
  // Whether a message about viewer it comes from the node that keeps its room; the first
  // node to speak to a viewer whose room is not known yet is its room's.
  const auto fromItsRoom = [&](std::map<std::string, viewerEntry>::iterator it) {
    if (w.size() < 3) return false;
    if (it->second.hostNode.empty()) it->second.hostNode = w[2];
    return it->second.hostNode == w[2];
  };
  if (op == "to" && w.size() >= 5) {
    if (auto it = members.find(w[1]); it != members.end() && fromItsRoom(it)) {
      PairingLink& link = it->second.link;
      if (link.id != w[3] && w[4] == "1") {
        // The room's node admitted this viewer anew: what was sent in an earlier pairing goes.
        link = PairingLink{};
        link.id = w[3];
      }
      if (link.id == w[3] && receiveNumbered({code, w[1], false, w[3]}, link, w[4])) {
        it->second.member->Deliver(std::string(body));
      }
    }
  } else if ((op == "close" || op == "host_left") && w.size() >= 5) {
    // The last line of a pairing: delivered after every line before it, then the pairing is
    // kept only to acknowledge it again.
    if (auto it = members.find(w[1]);
        it != members.end() && fromItsRoom(it) && it->second.link.id == w[3]) {
      const linkKey k{code, w[1], false, w[3]};
      if (receiveNumbered(k, it->second.link, w[4])) {
        // What the viewer still had for the room has nobody to go to.
        it->second.link.out = StreamSender{};
        endLink(k, std::move(it->second.link));
        it->second.link = PairingLink{};
        if (op == "close") {
          it->second.member->Close();
          members.erase(it);
          --counters.viewers;
        } else {
          it->second.hostGone = true;
          it->second.member->Deliver(Notice("peer_left", protocol::kRoleHost));
        }
      }
    }
  } else if (op == "close" && w.size() == 3) {
    if (auto it = members.find(w[1]); it != members.end() && fromItsRoom(it)) {
      it->second.member->Close();
      members.erase(it);
      --counters.viewers;
    }
  } else if (op == "viewer_new" && w.size() >= 2) {
    for (auto it = members.begin(); it != members.end();) {
      if (it->first == w[1]) {
        ++it;
        continue;
      }
      it->second.member->Close();
      it = members.erase(it);
      --counters.viewers;
    }
  } else if (op == "host_left" && w.size() == 2) {
    for (auto& [id, v] : members) {
      // A paired viewer hears it in its pairing, in order.
      if (!v.link.id.empty() || (!v.hostNode.empty() && v.hostNode != w[1])) continue;
      v.hostNode.clear();
      if (std::exchange(v.hostGone, false)) continue;
      v.link = PairingLink{};
      v.member->Deliver(Notice("peer_left", protocol::kRoleHost));
    }
  } else if (op == "host_up" && w.size() >= 2) {
    for (auto& [id, v] : members) {
      // A room on another node pairs anew; the same node's room keeps the pairing it has.
      if (v.hostNode != w[1]) v.link = PairingLink{};
      v.hostNode = w[1];
      v.hostGone = false;
      if (v.link.id.empty()) {
        rejoin(code, id, v);
      } else {
        publish(hostSubject(code), joinLine(id, *v.member));
      }
    }
  }
  if (members.empty()) dropViewers(vs);
}

}  // namespace tessaran::signaling::busstore
