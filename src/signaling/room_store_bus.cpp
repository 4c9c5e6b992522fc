#include "room_store_bus.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bus_kv.h"
#include "protocol.h"

namespace tessaran::signaling {

// What nodes say to each other, one bus message each: a first line of words separated by
// spaces, then, after a line feed, the line for a client when there is one.
//   to the room's node ("...host"): join ID ADDR | msg ID \n OBJECT | leave ID | look |
//     takeover ADDR OWNER
//   to the viewers' nodes ("...viewers"): to ID NODE \n LINE | close ID NODE | host_up NODE |
//     host_left NODE | viewer_new ID
// IDs name a client cluster-wide: the node's random name, a dash, a counter. NODE is the name
// of the node that keeps the room.

namespace {

using MemberPtr = std::shared_ptr<RoomMember>;
constexpr int kRequestMs = 2000;

std::string hostSubject(const std::string& code) { return "tessaran.room." + code + ".host"; }
std::string viewersSubject(const std::string& code) { return "tessaran.room." + code + ".viewers"; }

std::vector<std::string> words(std::string_view head) {
  std::vector<std::string> out;
  while (!head.empty() && out.size() < 4) {
    const auto sp = head.find(' ');
    out.emplace_back(head.substr(0, sp));
    head = sp == std::string_view::npos ? std::string_view() : head.substr(sp + 1);
  }
  return out;
}

struct viewerRef {
  std::string id;
  std::string addr;
  bool empty() const { return id.empty(); }
};

// The room of a code whose host is a client of this node.
struct hostedRoom {
  MemberPtr host;
  viewerRef viewer, pending;
  natsSubscription* sub = nullptr;
  std::uint64_t presenceRev = 0;  // of the last presence this node wrote (0: none yet)
};

// One of this node's viewers and the node that keeps its room (its host's node), once known:
// a node that hung and wakes up after another took its hosts over must not reach the viewers.
struct viewerEntry {
  MemberPtr member;
  std::string hostNode;
};

// This node's viewers of a code.
struct viewerSet {
  std::map<std::string, viewerEntry> members;  // by ID
  natsSubscription* sub = nullptr;
};

class busRoomStore;

struct subClosure {
  busRoomStore* store;
  std::string code;
  bool host;
};

class busRoomStore final : public RoomStore {
 public:
  busRoomStore(int replicas, std::size_t maxRooms) : replicas_(replicas), maxRooms_(maxRooms) {
    std::random_device rd;
    node_ = fmt::format("{:08x}", rd());
  }

  ~busRoomStore() override {
    stopping_ = true;
    {
      std::lock_guard lock(renewMu_);
      stopRenewal_ = true;
    }
    renewWake_.notify_all();
    if (renewer_.joinable()) renewer_.join();
    Clear();
    kv_.reset();
    if (nc_) {
      natsConnection_Close(nc_);
      // Every subscription's last callback has run before its closure goes.
      for (int i = 0; i < 200 && liveClosures_.load() > 0; ++i) nats_Sleep(10);
      natsConnection_Destroy(nc_);
    }
    if (opts_) natsOptions_Destroy(opts_);
  }

  Error Connect(const std::vector<std::string>& servers) {
    if (servers.empty()) return Error("nessun server NATS indicato");
    std::vector<const char*> urls;
    for (const auto& s : servers) {
      if (!s.starts_with("nats://") && !s.starts_with("tls://")) {
        return Error(fmt::format("URL NATS non valido: \"{}\" (nats://host:porta)", s));
      }
      urls.push_back(s.c_str());
    }
    natsStatus s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size()));
    // The servers in the order given: an operator lists each node's nearest server first.
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts_, true);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 250);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, 2);
    if (s == NATS_OK) s = natsOptions_SetFailRequestsOnDisconnect(opts_, true);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, &busRoomStore::onDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &busRoomStore::onReconnected, this);
    if (s == NATS_OK) {
      s = natsOptions_SetRetryOnFailedConnect(opts_, true, &busRoomStore::onReconnected, this);
    }
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts_);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)
      return Error(fmt::format("connessione al bus NATS: {}", natsStatus_GetText(s)));
    kv_ = std::make_unique<BusKV>(nc_, replicas_);
    renewer_ = std::thread([this] { renewLoop(); });
    if (s == NATS_NOT_YET_CONNECTED) {
      log::Print("[relay] Bus NATS non raggiungibile: nuovi tentativi in corso");
      return {};
    }
    connected_ = true;
    log::Printf("[relay] Collegato al bus NATS ({}), nodo {}", connectedURL(), node_);
    kv_->Ready();
    return {};
  }

  bool Healthy(std::string& state) override {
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

  std::unique_ptr<CodeBindings> SharedBindings() override { return NewBusCodeBindings(*kv_); }

  Presence Look(const std::string& code) override {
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

  JoinResult Join(const std::string& code, const MemberPtr& m, bool owner) override {
    if (m->Role() == protocol::kRoleHost) return joinHost(code, m, owner);
    return joinViewer(code, m);
  }

  void Leave(const std::string& code, const RoomMember* m) override {
    std::unique_lock lock(mu_);
    if (auto it = hosted_.find(code); it != hosted_.end() && it->second.host.get() == m) {
      --counters.hosts;
      dropHosted(code, it);
      publish(viewersSubject(code), "host_left " + node_);
      lock.unlock();
      kv_->DeletePresence(code);
      return;
    }
    auto vs = viewers_.find(code);
    if (vs == viewers_.end()) return;
    for (auto it = vs->second.members.begin(); it != vs->second.members.end(); ++it) {
      if (it->second.member.get() != m) continue;
      const std::string id = it->first;
      vs->second.members.erase(it);
      --counters.viewers;
      if (vs->second.members.empty()) dropViewers(vs);
      publish(hostSubject(code), "leave " + id);
      return;
    }
  }

  void Send(const std::string& code, const RoomMember* from, const Envelope& msg) override {
    std::lock_guard lock(mu_);
    if (auto it = hosted_.find(code); it != hosted_.end() && it->second.host.get() == from) {
      hostedRoom& r = it->second;
      viewerRef to = msg.Pending ? r.pending : r.viewer;
      if (to.empty()) return;
      if (msg.Pending && msg.Type == "auth_ok") {
        // The host admitted the newcomer: it takes the old viewer's place.
        if (!r.viewer.empty()) closeViewer(code, r.viewer.id);
        r.viewer = std::move(r.pending);
        r.pending = {};
        ++counters.pairings;
      }
      ++counters.messages;
      toViewer(code, to.id, RenderEnvelope(msg, msg.Pending));
      return;
    }
    const auto vs = viewers_.find(code);
    if (vs == viewers_.end()) return;
    for (const auto& [id, v] : vs->second.members) {
      if (v.member.get() == from) {
        ++counters.messages;
        publish(hostSubject(code), "msg " + id + "\n" + msg.Object);
        return;
      }
    }
    // A client replaced a moment ago: its message is dropped.
  }

  void Clear() override {
    std::lock_guard lock(mu_);
    while (!hosted_.empty()) dropHosted(hosted_.begin()->first, hosted_.begin());
    while (!viewers_.empty()) dropViewers(viewers_.begin());
  }

 private:
  bool connected() { return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

  std::string presenceValue(const std::string& addr) const { return node_ + " " + addr; }

  // True when the bus says that no node holds code's host any more (its presence has lapsed
  // or was never written); false when it holds one or cannot tell.
  bool presenceLapsed(const std::string& code) {
    std::string value;
    std::uint64_t rev = 0;
    return kv_->GetPresence(code, value, rev) == BusKV::Lookup::Missing;
  }

  // Every few seconds, the presence of this node's hosts is written again so that it lasts
  // only while the node lives.
  void renewLoop() {
    std::unique_lock wait(renewMu_);
    while (!renewWake_.wait_for(wait, kPresenceRenewal, [&] { return stopRenewal_.load(); })) {
      wait.unlock();
      if (connected()) renewAll();
      wait.lock();
    }
  }

  struct held {
    std::string code;
    MemberPtr host;
    std::uint64_t rev;
  };

  void renewAll() {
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
      }
    }
  }

  // Another node took the code while this one was silent: its host is the code's host now.
  void lostToAnotherNode(const held& h) {
    std::lock_guard lock(mu_);
    auto it = hosted_.find(h.code);
    if (it == hosted_.end() || it->second.host != h.host) return;
    log::Printf("[relay] Codice {}: l'host è ora collegato a un altro nodo, connessione chiusa",
                protocol::FormatCode(h.code));
    it->second.host->Close();
    --counters.hosts;
    dropHosted(h.code, it);
  }

  std::string connectedURL() {
    char buf[256] = {0};
    if (nc_ && natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) == NATS_OK) return buf;
    return "?";
  }

  void publish(const std::string& subject, const std::string& data) {
    if (nc_)
      natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  }

  natsStatus request(const std::string& subject, const std::string& data, std::string& reply) {
    natsMsg* r = nullptr;
    natsStatus s = natsConnection_Request(&r, nc_, subject.c_str(), data.data(),
                                          static_cast<int>(data.size()), kRequestMs);
    if (s == NATS_OK) {
      reply.assign(natsMsg_GetData(r), static_cast<std::size_t>(natsMsg_GetDataLength(r)));
      natsMsg_Destroy(r);
    }
    return s;
  }

  natsSubscription* subscribe(const std::string& code, bool host) {
    auto* closure = new subClosure{this, code, host};
    natsSubscription* sub = nullptr;
    const auto subject = host ? hostSubject(code) : viewersSubject(code);
    if (natsConnection_Subscribe(&sub, nc_, subject.c_str(), &busRoomStore::onMessage, closure) !=
        NATS_OK) {
      delete closure;
      return nullptr;
    }
    // A message being handled may still use the closure after the subscription ends: it goes
    // when the subscription says that no callback will follow.
    ++liveClosures_;
    natsSubscription_SetOnCompleteCB(sub, &busRoomStore::onComplete, closure);
    return sub;
  }

  void unsubscribe(natsSubscription* sub) {
    if (!sub) return;
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }

  static void onComplete(void* closure) {
    auto* c = static_cast<subClosure*>(closure);
    auto* self = c->store;
    delete c;
    --self->liveClosures_;
  }

  // A line for viewer id of code's room, kept by this node.
  void toViewer(const std::string& code, const std::string& id, const std::string& line) {
    publish(viewersSubject(code), "to " + id + " " + node_ + "\n" + line);
  }
  void closeViewer(const std::string& code, const std::string& id) {
    publish(viewersSubject(code), "close " + id + " " + node_);
  }

  void dropHosted(const std::string& code, std::map<std::string, hostedRoom>::iterator it) {
    (void)code;
    unsubscribe(it->second.sub);
    hosted_.erase(it);
  }

  void dropViewers(std::map<std::string, viewerSet>::iterator it) {
    unsubscribe(it->second.sub);
    viewers_.erase(it);
  }

  JoinResult joinHost(const std::string& code, const MemberPtr& m, bool owner) {
    {
      std::lock_guard lock(mu_);
      if (auto it = hosted_.find(code); it != hosted_.end()) {
        hostedRoom& r = it->second;
        if (!owner && r.host->Addr() != m->Addr()) return JoinResult::HostSlotTaken;
        r.host->Close();
        r.host = m;
        if (!r.viewer.empty()) {
          m->Deliver(Notice("peer_ready", protocol::kRoleViewer, &r.viewer.addr));
          toViewer(code, r.viewer.id, Notice("peer_joined", protocol::kRoleHost));
          ++counters.pairings;
        }
        if (!r.pending.empty()) {
          m->Deliver(Notice("peer_joined", protocol::kRoleViewer, &r.pending.addr, true));
          toViewer(code, r.pending.id, Notice("peer_joined", protocol::kRoleHost));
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
    return JoinResult::Joined;
  }

  JoinResult joinViewer(const std::string& code, const MemberPtr& m) {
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
      it->second.members.emplace(id, viewerEntry{m, {}});
      ++counters.viewers;
    }
    // The answers to the join come on the viewers' subject: the servers must know it first.
    natsConnection_FlushTimeout(nc_, kRequestMs);
    std::string reply;
    const natsStatus s = request(hostSubject(code), "join " + id + " " + m->Addr(), reply);
    if (s == NATS_NO_RESPONDERS || (s == NATS_TIMEOUT && presenceLapsed(code))) {
      // No host anywhere: this viewer is the code's only one.
      m->Deliver("{\"type\":\"host_offline\"}\n");
      publish(viewersSubject(code), "viewer_new " + id);
    }
    return JoinResult::Joined;
  }

  // A message from another node (or from this one through the bus).
  void handle(const subClosure& c, std::string_view data, const char* replyTo) {
    const auto nl = data.find('\n');
    const std::string_view head = data.substr(0, nl);
    const std::string_view body =
        nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    const auto w = words(head);
    if (w.empty()) return;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      if (c.host) {
        reply = forHost(c.code, w, body);
      } else {
        forViewers(c.code, w, body);
      }
    }
    if (replyTo && !reply.empty()) publish(replyTo, reply);
  }

  std::string forHost(const std::string& code, const std::vector<std::string>& w,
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
      const viewerRef v{w[1], w[2]};
      if (v.id == r.viewer.id || v.id == r.pending.id) return "ok";
      if (!r.viewer.empty()) {
        // A session may be running: the newcomer waits until the host admits it.
        if (!r.pending.empty()) closeViewer(code, r.pending.id);
        r.pending = v;
        toViewer(code, v.id, Notice("peer_ready", protocol::kRoleHost));
        r.host->Deliver(Notice("peer_joined", protocol::kRoleViewer, &v.addr, true));
      } else {
        r.viewer = v;
        toViewer(code, v.id, Notice("peer_ready", protocol::kRoleHost));
        r.host->Deliver(Notice("peer_joined", protocol::kRoleViewer, &v.addr));
        ++counters.pairings;
      }
      return "ok";
    }
    if (op == "msg" && w.size() >= 2) {
      const bool pending = w[1] == r.pending.id;
      if (w[1] != r.viewer.id && !pending) return {};
      Envelope e;
      e.Object = std::string(body);
      r.host->Deliver(RenderEnvelope(e, pending));
      return {};
    }
    if (op == "leave" && w.size() >= 2) {
      if (w[1] == r.viewer.id) {
        r.viewer = {};
        r.host->Deliver(Notice("peer_left", protocol::kRoleViewer));
        if (!r.pending.empty()) {
          // The one waiting becomes the room's viewer; the host meets it as a plain newcomer.
          r.viewer = std::move(r.pending);
          r.pending = {};
          r.host->Deliver(Notice("peer_joined", protocol::kRoleViewer, &r.viewer.addr));
          ++counters.pairings;
        }
      } else if (w[1] == r.pending.id) {
        r.pending = {};
      }
    }
    return {};
  }

  void forViewers(const std::string& code, const std::vector<std::string>& w,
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
    if (op == "to" && w.size() >= 2) {
      if (auto it = members.find(w[1]); it != members.end() && fromItsRoom(it)) {
        it->second.member->Deliver(std::string(body));
      }
    } else if (op == "close" && w.size() >= 2) {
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
    } else if (op == "host_left" && w.size() >= 2) {
      for (auto& [id, v] : members) {
        if (!v.hostNode.empty() && v.hostNode != w[1]) continue;
        v.hostNode.clear();
        v.member->Deliver(Notice("peer_left", protocol::kRoleHost));
      }
    } else if (op == "host_up" && w.size() >= 2) {
      for (auto& [id, v] : members) {
        v.hostNode = w[1];
        publish(hostSubject(code), "join " + id + " " + v.member->Addr());
      }
    }
    if (members.empty()) dropViewers(vs);
  }

  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* c = static_cast<const subClosure*>(closure);
    const int len = natsMsg_GetDataLength(msg);
    // Nodes of one cluster trust each other, but a message is still bounded.
    if (len > 0 && len <= (1 << 20)) {
      c->store->handle(*c, std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(len)),
                       natsMsg_GetReply(msg));
    }
    natsMsg_Destroy(msg);
  }

  static void onDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<busRoomStore*>(closure);
    if (self->connected_.exchange(false) && !self->stopping_) {
      log::Print(
          "[relay] Bus NATS non raggiungibile: i nuovi collegamenti sono rifiutati finché non "
          "torna");
    }
  }

  static void onReconnected(natsConnection*, void* closure) {
    auto* self = static_cast<busRoomStore*>(closure);
    if (!self->connected_.exchange(true)) {
      log::Printf("[relay] Bus NATS di nuovo raggiungibile ({}), nodo {}", self->connectedURL(),
                  self->node_);
    }
    // Viewers that waited while the bus was away meet their hosts again.
    std::lock_guard lock(self->mu_);
    for (const auto& [code, room] : self->hosted_) {
      self->publish(viewersSubject(code), "host_up " + self->node_);
    }
  }

  const int replicas_;
  const std::size_t maxRooms_;
  std::string node_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> nextId_{0};
  std::recursive_mutex mu_;
  std::map<std::string, hostedRoom> hosted_;
  std::map<std::string, viewerSet> viewers_;
  std::atomic<int> liveClosures_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<BusKV> kv_;
  std::mutex renewMu_;
  std::condition_variable renewWake_;
  std::atomic<bool> stopRenewal_{false};  // set under renewMu_
  std::thread renewer_;
};

}  // namespace

bool BusSupported() { return true; }

std::unique_ptr<RoomStore> NewBusRoomStore(const std::vector<std::string>& servers, int replicas,
                                           std::size_t maxRooms, Error& err) {
  auto s = std::make_unique<busRoomStore>(replicas, maxRooms);
  if (err = s->Connect(servers); err) return nullptr;
  return s;
}

}  // namespace tessaran::signaling
