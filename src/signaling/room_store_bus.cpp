// The bus-backed room store: its connection to the bus, the store's side towards the server
// (join, leave, send) and the hand-out of what arrives on the bus to the room or viewer side.
#include "room_store_bus.h"

#include <random>

#include "bus_connection.h"
#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling {

namespace busstore {

busRoomStore::busRoomStore(int replicas, std::size_t maxRooms, std::size_t maxUnacked)
    : replicas_(replicas), maxRooms_(maxRooms), maxUnacked_(maxUnacked) {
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
    // A paired viewer's leave is the last line of its pairing; otherwise it goes until the
    // room's node answers (the room may have taken the viewer's join all the same).
    const linkKey k{code, id, false, link.id};
    if (!link.id.empty() && sendNumbered(k, link, hostSubject(code), "leave " + id, {})) {
      endLink(k, std::move(link));
    } else {
      leaveUnpaired(code, id);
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
  leaving_.clear();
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

// A message from another node (or from this one through the bus).
void busRoomStore::handle(const subClosure& c, std::string_view data, const char* replyTo) {
  const auto nl = data.find('\n');
  const std::string_view head = data.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  if (c.code.empty()) {
    // Acknowledgements, a line each.
    std::lock_guard lock(mu_);
    std::size_t lines = 0;
    for (std::string_view rest = data; !rest.empty() && lines < kAcksPerMessage; ++lines) {
      const auto end = rest.find('\n');
      forNode(words(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return;
  }
  const auto w = words(head);
  if (w.empty()) return;
  std::string reply;
  {
    std::lock_guard lock(mu_);
    if (ackEnded(c, w)) {
      return;
    } else if (c.host) {
      reply = forHost(c.code, w, body);
    } else {
      forViewers(c.code, w, body);
    }
  }
  if (replyTo && !reply.empty()) publish(replyTo, reply);
}

void busRoomStore::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const auto* c = static_cast<const subClosure*>(closure);
  auto* self = c->store;
  const int len = natsMsg_GetDataLength(msg);
  // Nodes of one cluster trust each other, but a message is still bounded.
  if (len > 0 && len <= (1 << 20)) {
    self->handle(*c, std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(len)),
                 natsMsg_GetReply(msg));
  }
  natsMsg_Destroy(msg);
  std::lock_guard lock(self->mu_);
  self->flushAcksDue(StreamSender::Clock::now());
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
                                           std::size_t maxRooms, std::size_t maxUnacked,
                                           Error& err) {
  auto s = std::make_unique<busstore::busRoomStore>(replicas, maxRooms, maxUnacked);
  if (err = s->Connect(servers); err) return nullptr;
  return s;
}

}  // namespace tessaran::signaling
