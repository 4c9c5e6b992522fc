// The presence of this node's hosts on the bus: what the store says of its health and of a
// code's host, the renewal that keeps a host's presence alive while its node lives, and the
// hand-over when another node took a code.
#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling::busstore {

bool busRoomStore::Healthy(std::string& state) {
  if (!connected()) {
    state = "bus: non raggiungibile";
    return false;
  }
  if (!kv_->Ready()) {
    state = "bus: collegato, archivio chiave-valore non disponibile";
    return false;
  }
  state = "bus: collegato";
  return true;
}

RoomStore::Presence busRoomStore::Look(const std::string& code) {
  {
    std::lock_guard lock(mu_);
    if (auto it = hosted_.find(code); it != hosted_.end()) {
      return {true, it->second.host->Addr(), true, false};
    }
  }
  if (!connected()) return {false, {}, false, true};
  std::string reply;
  switch (request(hostSubject(code), "look", reply)) {
    case NATS_OK: {
      const auto w = words(reply);
      return {true, w.size() > 1 ? w[1] : std::string(), true, false};
    }
    case NATS_NO_RESPONDERS:
      break;
    default:
      // The host's node does not answer: it is gone once its presence has lapsed.
      if (!presenceLapsed(code)) return {false, {}, false, true};
  }
  std::lock_guard lock(mu_);
  return {false, {}, hosted_.size() + viewers_.size() < maxRooms_, false};
}

// True when the bus says that no node holds code's host any more (its presence has lapsed
// or was never written); false when it holds one or cannot tell.
bool busRoomStore::presenceLapsed(const std::string& code) {
  std::string value;
  std::uint64_t rev = 0;
  return kv_->GetPresence(code, value, rev) == BusKV::Lookup::Missing;
}

// Every few seconds, the presence of this node's hosts is written again so that it lasts
// only while the node lives.
void busRoomStore::renewLoop() {
  std::unique_lock wait(renewMu_);
  while (!renewWake_.wait_for(wait, kPresenceRenewal, [&] { return stopRenewal_.load(); })) {
    wait.unlock();
    if (connected()) renewAll();
    wait.lock();
  }
}

void busRoomStore::renewAll() {
  std::vector<held> rooms;
  {
    std::lock_guard lock(mu_);
    rooms.reserve(hosted_.size());
    for (const auto& [code, r] : hosted_) rooms.push_back({code, r.host, r.presenceRev});
  }
  for (auto& h : rooms) {
    if (stopRenewal_) return;
    const std::string value = presenceValue(h.host->Addr());
    std::uint64_t rev = 0;
    natsStatus s = kv_->UpdatePresence(h.code, value, h.rev, rev);
    if (s != NATS_OK) {
      // Lapsed, or written by another node, or our last write went unrecorded.
      std::string now;
      std::uint64_t nowRev = 0;
      switch (kv_->GetPresence(h.code, now, nowRev)) {
        case BusKV::Lookup::Failed:
          continue;
        case BusKV::Lookup::Missing:
          s = kv_->UpdatePresence(h.code, value, 0, rev);
          break;
        case BusKV::Lookup::Found:
          if (now.starts_with(node_ + " ")) {
            s = kv_->UpdatePresence(h.code, value, nowRev, rev);
          } else {
            lostToAnotherNode(h);
            continue;
          }
          break;
      }
      if (s != NATS_OK) continue;
    }
    std::lock_guard lock(mu_);
    if (auto it = hosted_.find(h.code); it != hosted_.end() && it->second.host == h.host) {
      it->second.presenceRev = rev;
      if (it->second.announcementsLeft > 0) {
        --it->second.announcementsLeft;
        publish(viewersSubject(h.code), "host_up " + node_);
      }
    }
  }
}

// Another node took the code while this one was silent: its host is the code's host now.
void busRoomStore::lostToAnotherNode(const held& h) {
  std::lock_guard lock(mu_);
  auto it = hosted_.find(h.code);
  if (it == hosted_.end() || it->second.host != h.host) return;
  log::Printf("[relay] Codice {}: l'host è ora collegato a un altro nodo, connessione chiusa",
              protocol::FormatCode(h.code));
  it->second.host->Close();
  --counters.hosts;
  dropHosted(h.code, it);
}

}  // namespace tessaran::signaling::busstore
