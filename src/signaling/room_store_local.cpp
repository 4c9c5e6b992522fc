#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "protocol.h"
#include "room_store.h"

namespace tessaran::signaling {

namespace {

using MemberPtr = std::shared_ptr<RoomMember>;

// A room: one host, the admitted (or first) viewer, and at most one newcomer waiting until the
// host admits it. A room exists only while someone is in it.
struct room {
  MemberPtr host;
  MemberPtr viewer;
  MemberPtr pending;
  bool empty() const { return !host && !viewer && !pending; }
};

class localRoomStore final : public RoomStore {
 public:
  explicit localRoomStore(std::size_t maxRooms) : maxRooms_(maxRooms) {}

  Presence Look(const std::string& code) override {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(code);
    if (it != rooms_.end()) {
      const auto& h = it->second.host;
      return {static_cast<bool>(h), h ? h->Addr() : std::string(), true};
    }
    return {false, {}, rooms_.size() < maxRooms_};
  }

  JoinResult Join(const std::string& code, const MemberPtr& m, bool owner) override {
    // Sends and closes, run before the lock is let go: they only queue work on each member's
    // strand, and a member's messages must not overtake the notices that tell of a change.
    std::vector<std::function<void()>> after;
    auto deliver = [&after](const MemberPtr& to, std::string line) {
      after.push_back([to, l = std::move(line)]() mutable { to->Deliver(std::move(l)); });
    };
    auto close = [&after](const MemberPtr& c) {
      if (c) after.push_back([c] { c->Close(); });
    };
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(code);
      if (it == rooms_.end()) {
        if (rooms_.size() >= maxRooms_) return JoinResult::Full;
        it = rooms_.emplace(code, room{}).first;
      }
      room& r = it->second;
      if (m->Role() == protocol::kRoleHost) {
        if (r.host && !owner && r.host->Addr() != m->Addr()) return JoinResult::HostSlotTaken;
        close(r.host);
        if (!r.host) ++counters.hosts;
        r.host = m;
        if (r.viewer) {
          deliver(m, Notice("peer_ready", protocol::kRoleViewer, &r.viewer->Addr()));
          deliver(r.viewer, Notice("peer_joined", protocol::kRoleHost));
          ++counters.pairings;
        }
        if (r.pending) {
          deliver(m, Notice("peer_joined", protocol::kRoleViewer, &r.pending->Addr(), true));
          deliver(r.pending, Notice("peer_joined", protocol::kRoleHost));
        }
      } else if (r.host && r.viewer) {
        // A session may be running: the newcomer waits until the host admits it.
        close(r.pending);
        if (!r.pending) ++counters.viewers;
        r.pending = m;
        deliver(m, Notice("peer_ready", protocol::kRoleHost));
        deliver(r.host, Notice("peer_joined", protocol::kRoleViewer, &m->Addr(), true));
      } else {
        close(r.viewer);
        if (!r.viewer) ++counters.viewers;
        r.viewer = m;
        if (r.host) {
          deliver(m, Notice("peer_ready", protocol::kRoleHost));
          deliver(r.host, Notice("peer_joined", protocol::kRoleViewer, &m->Addr()));
          ++counters.pairings;
        } else {
          deliver(m, "{\"type\":\"host_offline\"}\n");
        }
      }
      for (auto& f : after) f();
    }
    return JoinResult::Joined;
  }

  void Leave(const std::string& code, const RoomMember* m) override {
    std::vector<std::pair<MemberPtr, std::string>> out;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(code);
      if (it == rooms_.end()) return;
      room& r = it->second;
      if (r.host.get() == m) {
        r.host.reset();
        --counters.hosts;
        for (const auto& v : {r.viewer, r.pending}) {
          if (v) out.emplace_back(v, Notice("peer_left", protocol::kRoleHost));
        }
      } else if (r.viewer.get() == m) {
        r.viewer.reset();
        --counters.viewers;
        if (r.host) out.emplace_back(r.host, Notice("peer_left", protocol::kRoleViewer));
        if (r.pending) {
          // The one waiting becomes the room's viewer; the host meets it as a plain newcomer.
          r.viewer = std::move(r.pending);
          if (r.host) {
            out.emplace_back(r.host,
                             Notice("peer_joined", protocol::kRoleViewer, &r.viewer->Addr()));
            ++counters.pairings;
          }
        }
      } else if (r.pending.get() == m) {
        r.pending.reset();
        --counters.viewers;
      }
      if (r.empty()) rooms_.erase(it);
      // Queued under the lock: a promoted viewer's next message reaches the host after the
      // notice that tells it of the promotion.
      for (auto& [to, line] : out) to->Deliver(std::move(line));
    }
  }

  void Send(const std::string& code, const RoomMember* from, const Envelope& msg) override {
    MemberPtr to, replaced;
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      auto it = rooms_.find(code);
      if (it == rooms_.end()) return;
      room& r = it->second;
      if (r.host.get() == from) {
        if (msg.Pending) {
          to = r.pending;
          pending = true;
          if (to && msg.Type == "auth_ok") {
            // The host admitted the newcomer: it takes the old viewer's place.
            replaced = std::move(r.viewer);
            r.viewer = std::move(r.pending);
            if (replaced) --counters.viewers;
            ++counters.pairings;
          }
        } else {
          to = r.viewer;
        }
      } else if (r.viewer.get() == from) {
        to = r.host;
      } else if (r.pending.get() == from) {
        to = r.host;
        pending = true;
      }
      // Anyone else was replaced a moment ago: its message is dropped.
      if (to) {
        ++counters.messages;
        to->Deliver(RenderEnvelope(msg, pending));
      }
    }
    if (replaced) replaced->Close();
  }

  void Clear() override {
    std::map<std::string, room> all;
    {
      std::lock_guard lock(mu_);
      all.swap(rooms_);
    }
  }

 private:
  const std::size_t maxRooms_;
  std::mutex mu_;
  std::map<std::string, room> rooms_;
};

}  // namespace

std::unique_ptr<RoomStore> NewLocalRoomStore(std::size_t maxRooms) {
  return std::make_unique<localRoomStore>(maxRooms);
}

}  // namespace tessaran::signaling
