#include "room_store_bus.h"

#include <random>

#include "bus_connection.h"
#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling {

namespace busstore {

busRoomStore::busRoomStore(int replicas, std::size_t maxRooms)
    : replicas_(replicas), maxRooms_(maxRooms) {
  std::random_device rd;
  node_ = fmt::format("{:08x}", rd());
}

busRoomStore::~busRoomStore() {
  stopping_ = true;
  {
    std::lock_guard lock(renewMu_);
    stopRenewal_ = true;
  }
  renewWake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  {
    std::lock_guard lock(resendMu_);
    stopResend_ = true;
  }
  resendWake_.notify_all();
  if (resender_.joinable()) resender_.join();
  Clear();
  kv_.reset();
  unsubscribe(nodeSub_);
  if (nc_) {
    natsConnection_Close(nc_);
    // Every subscription's last callback has run before its closure goes.
    for (int i = 0; i < 200 && liveClosures_.load() > 0; ++i) nats_Sleep(10);
    natsConnection_Destroy(nc_);
  }
  if (opts_) natsOptions_Destroy(opts_);
}

Error busRoomStore::Connect(const std::vector<std::string>& servers) {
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
  if (s == NATS_OK) s = UseSharedDelivery(opts_);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, &busRoomStore::onDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &busRoomStore::onReconnected, this);
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(opts_, true, &busRoomStore::onReconnected, this);
  }
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts_);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)
    return Error(fmt::format("connessione al bus NATS: {}", natsStatus_GetText(s)));
  kv_ = std::make_unique<BusKV>(nc_, replicas_);
  // Acknowledgements come to this node's own subject, heard for as long as the node lives.
  nodeSub_ = subscribe({}, false);
  if (!nodeSub_) return Error("sottoscrizione al bus NATS non riuscita");
  renewer_ = std::thread([this] { renewLoop(); });
  resender_ = std::thread([this] { resendLoop(); });
  if (s == NATS_NOT_YET_CONNECTED) {
    log::Print("[relay] Bus NATS non raggiungibile: nuovi tentativi in corso");
    return {};
  }
  connected_ = true;
  log::Printf("[relay] Collegato al bus NATS ({}), nodo {}", connectedURL(), node_);
  kv_->Ready();
  return {};
}

RoomStore::JoinResult busRoomStore::Join(const std::string& code, const MemberPtr& m, bool owner) {
  if (m->Role() == protocol::kRoleHost) return joinHost(code, m, owner);
  return joinViewer(code, m);
}

void busRoomStore::Leave(const std::string& code, const RoomMember* m) {
  std::unique_lock lock(mu_);
  if (auto it = hosted_.find(code); it != hosted_.end() && it->second.host.get() == m) {
    --counters.hosts;
    // Its viewers hear it in their pairings, after the lines before it; viewers not paired
    // hear it once.
    endPairing(code, it->second.viewer, "host_left");
    endPairing(code, it->second.pending, "host_left");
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
    PairingLink link = std::move(it->second.link);
    vs->second.members.erase(it);
    --counters.viewers;
    if (vs->second.members.empty()) dropViewers(vs);
    // A paired viewer's leave is the last line of its pairing; otherwise it goes once.
    const linkKey k{code, id, false, link.id};
    if (!link.id.empty() && sendNumbered(k, link, hostSubject(code), "leave " + id, {})) {
      endLink(k, std::move(link));
    } else {
      publish(hostSubject(code), "leave " + id);
    }
    return;
  }
}

void busRoomStore::Send(const std::string& code, const RoomMember* from, const Envelope& msg) {
  std::lock_guard lock(mu_);
  if (auto it = hosted_.find(code); it != hosted_.end() && it->second.host.get() == from) {
    hostedRoom& r = it->second;
    if ((msg.Pending ? r.pending : r.viewer).empty()) return;
    ++counters.messages;
    if (msg.Pending && msg.Type == "auth_ok") {
      // The host admitted the newcomer: it takes the old viewer's place, and their pairing
      // carries on.
      endPairing(code, r.viewer, "close");
      r.viewer = std::move(r.pending);
      r.pending = {};
      ++counters.pairings;
      toViewer(code, r.viewer, RenderEnvelope(msg, true));
      return;
    }
    toViewer(code, msg.Pending ? r.pending : r.viewer, RenderEnvelope(msg, msg.Pending));
    return;
  }
  const auto vs = viewers_.find(code);
  if (vs == viewers_.end()) return;
  for (auto& [id, v] : vs->second.members) {
    if (v.member.get() == from) {
      ++counters.messages;
      fromViewer(code, id, v, msg.Object);
      return;
    }
  }
  // A client replaced a moment ago: its message is dropped.
}

void busRoomStore::Clear() {
  std::lock_guard lock(mu_);
  ended_.clear();
  joining_.clear();
  while (!hosted_.empty()) dropHosted(hosted_.begin()->first, hosted_.begin());
  while (!viewers_.empty()) dropViewers(viewers_.begin());
}

std::string busRoomStore::connectedURL() {
  char buf[256] = {0};
  if (nc_ && natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) == NATS_OK) return buf;
  return "?";
}

void busRoomStore::publish(const std::string& subject, const std::string& data) {
  if (nc_) natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
}

natsStatus busRoomStore::request(const std::string& subject, const std::string& data,
                                 std::string& reply) {
  natsMsg* r = nullptr;
  natsStatus s = natsConnection_Request(&r, nc_, subject.c_str(), data.data(),
                                        static_cast<int>(data.size()), kRequestMs);
  if (s == NATS_OK) {
    reply.assign(natsMsg_GetData(r), static_cast<std::size_t>(natsMsg_GetDataLength(r)));
    natsMsg_Destroy(r);
  }
  return s;
}

natsSubscription* busRoomStore::subscribe(const std::string& code, bool host) {
  auto* closure = new subClosure{this, code, host};
  natsSubscription* sub = nullptr;
  const auto subject = code.empty() ? nodeSubject(node_)
                       : host       ? hostSubject(code)
                                    : viewersSubject(code);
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

void busRoomStore::unsubscribe(natsSubscription* sub) {
  if (!sub) return;
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

void busRoomStore::onComplete(void* closure) {
  auto* c = static_cast<subClosure*>(closure);
  auto* self = c->store;
  delete c;
  --self->liveClosures_;
}

void busRoomStore::closeViewer(const std::string& code, const std::string& id) {
  publish(viewersSubject(code), "close " + id + " " + node_);
}

void busRoomStore::dropHosted(const std::string& code,
                              std::map<std::string, hostedRoom>::iterator it) {
  (void)code;
  unsubscribe(it->second.sub);
  hosted_.erase(it);
}

void busRoomStore::dropViewers(std::map<std::string, viewerSet>::iterator it) {
  unsubscribe(it->second.sub);
  viewers_.erase(it);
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

// A message from another node (or from this one through the bus).
void busRoomStore::handle(const subClosure& c, std::string_view data, const char* replyTo) {
  const auto nl = data.find('\n');
  const std::string_view head = data.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  const auto w = words(head);
  if (w.empty()) return;
  std::string reply;
  {
    std::lock_guard lock(mu_);
    if (c.code.empty()) {
      forNode(w);
    } else if (ackEnded(c, w)) {
      return;
    } else if (c.host) {
      reply = forHost(c.code, w, body);
    } else {
      forViewers(c.code, w, body);
    }
  }
  if (replyTo && !reply.empty()) publish(replyTo, reply);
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

void busRoomStore::onMessage(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  const auto* c = static_cast<const subClosure*>(closure);
  auto* self = c->store;
  const int len = natsMsg_GetDataLength(msg);
  // Nodes of one cluster trust each other, but a message is still bounded.
  if (len > 0 && len <= (1 << 20)) {
    self->handle(*c, std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(len)),
                 natsMsg_GetReply(msg));
  }
  natsMsg_Destroy(msg);
  // One acknowledgement for a burst of lines: when none is queued behind this one.
  int queued = 0;
  if (natsSubscription_GetPending(sub, &queued, nullptr) != NATS_OK) queued = 0;
  std::lock_guard lock(self->mu_);
  if (!self->acksOwed_.empty() && (queued == 0 || self->receivedSinceAck_ >= kAckBatch)) {
    self->flushAcks();
  }
}

void busRoomStore::onDisconnected(natsConnection*, void* closure) {
  auto* self = static_cast<busRoomStore*>(closure);
  if (self->connected_.exchange(false) && !self->stopping_) {
    log::Print(
        "[relay] Bus NATS non raggiungibile: i nuovi collegamenti sono rifiutati finché non "
        "torna");
  }
}

void busRoomStore::onReconnected(natsConnection*, void* closure) {
  auto* self = static_cast<busRoomStore*>(closure);
  if (!self->connected_.exchange(true)) {
    log::Printf("[relay] Bus NATS di nuovo raggiungibile ({}), nodo {}", self->connectedURL(),
                self->node_);
  }
  // What the old server may have lost goes again (again later if the servers do not yet know
  // where the other nodes listen now).
  {
    std::lock_guard lock(self->resendMu_);
    self->resendAll_ = true;
  }
  self->resendWake_.notify_one();
  // Viewers that waited while the bus was away meet their hosts again.
  std::lock_guard lock(self->mu_);
  for (auto& [code, room] : self->hosted_) {
    self->publish(viewersSubject(code), "host_up " + self->node_);
    room.announcementsLeft = kAnnouncementsAgain;
  }
}

}  // namespace busstore

bool BusSupported() { return true; }

std::unique_ptr<RoomStore> NewBusRoomStore(const std::vector<std::string>& servers, int replicas,
                                           std::size_t maxRooms, Error& err) {
  auto s = std::make_unique<busstore::busRoomStore>(replicas, maxRooms);
  if (err = s->Connect(servers); err) return nullptr;
  return s;
}

}  // namespace tessaran::signaling
