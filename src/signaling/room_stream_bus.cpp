// The numbered relaying of a pairing between two nodes: the lines of each direction carry their
// number in the pairing, the receiving node delivers them in order once and acknowledges them in
// batches, and the sending node keeps them until then and sends them again when no
// acknowledgement comes in time or its bus connection was restored.
#include <charconv>

#include "protocol.h"
#include "room_store_bus_impl.h"

namespace tessaran::signaling::busstore {

bool parseSeq(const std::string& text, std::uint64_t& seq) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  return ec == std::errc() && end == text.data() + text.size() && seq > 0;
}

PairingLink* busRoomStore::findLink(const linkKey& k) {
  PairingLink* live = nullptr;
  if (k.roomSide) {
    if (auto it = hosted_.find(k.code); it != hosted_.end()) {
      if (it->second.viewer.id == k.id) live = &it->second.viewer.link;
      if (it->second.pending.id == k.id) live = &it->second.pending.link;
    }
  } else if (auto vs = viewers_.find(k.code); vs != viewers_.end()) {
    if (auto it = vs->second.members.find(k.id); it != vs->second.members.end()) {
      live = &it->second.link;
    }
  }
  if (live && !live->id.empty() && live->id == k.pairing) return live;
  auto e = ended_.find(k);
  return e == ended_.end() ? nullptr : &e->second.link;
}

void busRoomStore::endLink(const linkKey& k, PairingLink&& link) {
  if (k.pairing.empty()) return;
  const auto now = StreamSender::Clock::now();
  if (ended_.size() >= kMaxEnded) {
    auto oldest = ended_.begin();
    for (auto it = ended_.begin(); it != ended_.end(); ++it) {
      if (it->second.since < oldest->second.since) oldest = it;
    }
    ended_.erase(oldest);
  }
  ended_.insert_or_assign(k, endedLink{std::move(link), now});
}

void busRoomStore::endPairing(const std::string& code, viewerRef& v, const std::string& op) {
  if (v.empty()) return;
  const linkKey k{code, v.id, true, v.link.id};
  if (k.pairing.empty() || !sendNumbered(k, v.link, viewersSubject(code),
                                         fmt::format("{} {} {}", op, v.id, node_), {})) {
    // Not paired, or its node does not acknowledge: once, as a notice without a number.
    if (op == "close") closeViewer(code, v.id);
  } else {
    endLink(k, std::move(v.link));
  }
  v = {};
}

void busRoomStore::rejoin(const std::string& code, const std::string& id, viewerEntry& v) {
  v.joinsLeft = kJoinTries;
  v.lastJoin = StreamSender::Clock::now();
  joining_.emplace(code, id);
  publish(hostSubject(code), joinLine(id, *v.member));
}

void busRoomStore::rejoinDue(StreamSender::Clock::time_point now) {
  for (auto it = joining_.begin(); it != joining_.end();) {
    auto vs = viewers_.find(it->first);
    viewerEntry* v = nullptr;
    if (vs != viewers_.end()) {
      if (auto m = vs->second.members.find(it->second); m != vs->second.members.end()) {
        v = &m->second;
      }
    }
    if (!v || !v->link.id.empty() || v->joinsLeft <= 0) {
      if (v) v->joinsLeft = 0;
      it = joining_.erase(it);
      continue;
    }
    if (connected() && now - v->lastJoin >= kResendAfter) {
      --v->joinsLeft;
      v->lastJoin = now;
      publish(hostSubject(it->first), joinLine(it->second, *v->member));
    }
    ++it;
  }
}

void busRoomStore::leaveUnpaired(const std::string& code, const std::string& id) {
  publish(hostSubject(code), "leave " + id);
  if (leaving_.size() < kMaxEnded) {
    leaving_.insert_or_assign({code, id}, leavingViewer{kLeaveTries, StreamSender::Clock::now()});
  }
}

void busRoomStore::leavesDue(StreamSender::Clock::time_point now, bool all) {
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (it->second.triesLeft <= 0) {
      it = leaving_.erase(it);
      continue;
    }
    if (connected() && (all || now - it->second.last >= kResendAfter)) {
      --it->second.triesLeft;
      it->second.last = now;
      publish(hostSubject(it->first.first), "leave " + it->first.second);
    }
    ++it;
  }
}

bool busRoomStore::ackEnded(const subClosure& c, const std::vector<std::string>& w) {
  if (c.code.empty()) return false;
  const bool numbered =
      c.host ? (w[0] == "msg" || w[0] == "leave") && w.size() >= 4
             : (w[0] == "to" || w[0] == "close" || w[0] == "host_left") && w.size() >= 5;
  if (!numbered) return false;
  const linkKey k{c.code, w[1], c.host, c.host ? w[2] : w[3]};
  auto e = ended_.find(k);
  if (e == ended_.end()) return false;
  receiveNumbered(k, e->second.link, c.host ? w[3] : w[4]);
  return true;
}

void busRoomStore::forNode(const std::vector<std::string>& w) {
  if (w.size() == 4 && w[0] == "ack" && w[1] == "leave") {
    leaving_.erase({w[2], w[3]});
    return;
  }
  std::uint64_t seq = 0;
  if (w.size() < 6 || w[0] != "ack" || !parseSeq(w[5], seq)) return;
  if (PairingLink* link = findLink({w[2], w[3], w[1] == "to", w[4]})) {
    link->out.Ack(seq, StreamSender::Clock::now());
  }
}

bool busRoomStore::sendNumbered(const linkKey& k, PairingLink& link, const std::string& subject,
                                const std::string& head, const std::string& payload) {
  std::string wire = fmt::format("{} {} {}\n", head, link.id, link.out.NextSeq()) + payload;
  const bool wasIdle = link.out.Idle();
  if (counters.unackedBytes + wire.size() > maxUnacked_ && !makeRoom(k, wire.size())) {
    return false;
  }
  if (!link.out.Push(wire, StreamSender::Clock::now(), &counters.unackedBytes)) {
    // A pairing that makeRoom let go has been written about already.
    if (link.out.Dropped()) return false;
    log::Printf(
        "[relay] Codice {}: l'altro nodo non conferma i messaggi ({} byte in attesa), "
        "collegamento chiuso",
        protocol::FormatCode(k.code), link.out.Bytes());
    return false;
  }
  publish(subject, wire);
  if (wasIdle) busy_.insert(k);
  return true;
}

bool busRoomStore::makeRoom(const linkKey& k, std::size_t need) {
  while (counters.unackedBytes + need > maxUnacked_) {
    // The pairings that hold the most are those whose other node does not acknowledge (it
    // hangs, or cannot keep up); one whose node answers holds about a round trip's lines.
    std::set<linkKey>::iterator most = busy_.end();
    PairingLink* mostLink = nullptr;
    for (auto it = busy_.begin(); it != busy_.end(); ++it) {
      PairingLink* link = findLink(*it);
      if (link && (!mostLink || link->out.Bytes() > mostLink->out.Bytes())) {
        most = it;
        mostLink = link;
      }
    }
    if (!mostLink || mostLink->out.Idle()) return false;
    log::Printf(
        "[relay] Codice {}: il nodo tiene {} byte non confermati dagli altri nodi (limite {}), "
        "chiuso il collegamento che ne teneva {}",
        protocol::FormatCode(most->code), counters.unackedBytes.load(), maxUnacked_,
        mostLink->out.Bytes());
    mostLink->out.Drop();
    // The caller ends its own pairing when its line is refused.
    if (*most != k) dropped_.insert(*most);
    busy_.erase(most);
  }
  return true;
}

void busRoomStore::endDropped() {
  for (const auto& k : std::exchange(dropped_, {})) {
    if (k.roomSide) {
      auto it = hosted_.find(k.code);
      if (it == hosted_.end()) continue;
      hostedRoom& r = it->second;
      const viewerRef* v = k.id == r.viewer.id    ? &r.viewer
                           : k.id == r.pending.id ? &r.pending
                                                  : nullptr;
      if (!v || v->link.id != k.pairing) continue;
      // As when the pairing's own bounds are exceeded: the viewer is closed as a replaced one is.
      closeViewer(k.code, k.id);
      viewerGone(k.code, r, k.id);
    } else if (auto vs = viewers_.find(k.code); vs != viewers_.end()) {
      auto it = vs->second.members.find(k.id);
      if (it != vs->second.members.end() && it->second.link.id == k.pairing) {
        it->second.member->Close();
      }
    }
  }
}

bool busRoomStore::receiveNumbered(const linkKey& k, PairingLink& link, const std::string& seq) {
  std::uint64_t n = 0;
  if (!parseSeq(seq, n)) return false;
  if (acksOwed_.empty()) {
    acksSince_ = StreamSender::Clock::now();
    acksOwing_ = true;
  }
  acksOwed_.insert(k);
  ++receivedSinceAck_;
  return link.in.Accept(n) == StreamReceiver::Verdict::Deliver;
}

void busRoomStore::toViewer(const std::string& code, viewerRef& v, const std::string& line) {
  const linkKey k{code, v.id, true, v.link.id};
  if (sendNumbered(k, v.link, viewersSubject(code), "to " + v.id + " " + node_, line)) return;
  // The viewer's node is gone or far behind: the viewer is closed as a replaced one is.
  auto it = hosted_.find(code);
  const std::string id = v.id;
  closeViewer(code, id);
  if (it != hosted_.end()) viewerGone(code, it->second, id);
}

void busRoomStore::fromViewer(const std::string& code, const std::string& id, viewerEntry& v,
                              const std::string& object) {
  // Until the room's node has admitted it, the room would not take its messages.
  if (v.link.id.empty()) return;
  if (sendNumbered({code, id, false, v.link.id}, v.link, hostSubject(code), "msg " + id, object))
    return;
  v.member->Close();
}

void busRoomStore::flushAcks() {
  struct batch {
    std::string text;
    std::size_t lines = 0;
  };
  std::map<std::string, batch> byNode;
  for (const auto& k : acksOwed_) {
    const PairingLink* link = findLink(k);
    if (!link) continue;
    // The other side's node: the viewer's (its ID) or the room's (the pairing's name).
    const std::string& named = k.roomSide ? k.id : k.pairing;
    const std::string other = named.substr(0, named.find(k.roomSide ? '-' : '.'));
    batch& b = byNode[other];
    if (b.lines == kAcksPerMessage) {
      publish(nodeSubject(other), b.text);
      b = {};
    }
    fmt::format_to(std::back_inserter(b.text), "ack {} {} {} {} {}\n", k.roomSide ? "msg" : "to",
                   k.code, k.id, k.pairing, link->in.Delivered());
    ++b.lines;
  }
  for (const auto& [other, b] : byNode) publish(nodeSubject(other), b.text);
  acksOwed_.clear();
  acksOwing_ = false;
  receivedSinceAck_ = 0;
}

void busRoomStore::flushAcksDue(StreamSender::Clock::time_point now) {
  if (!acksOwed_.empty() && (receivedSinceAck_ >= kAckBatch || now - acksSince_ >= kAckDelay)) {
    flushAcks();
  }
}

void busRoomStore::resendDue(bool all) {
  const auto now = StreamSender::Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = ended_.begin(); it != ended_.end();) {
    const auto age = now - it->second.since;
    if (age >= kEndedMax || (age >= kEndedKept && it->second.link.out.Idle())) {
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = busy_.begin(); it != busy_.end();) {
    PairingLink* link = findLink(*it);
    if (!link || link->out.Idle()) {
      it = busy_.erase(it);
      continue;
    }
    if (all) link->out.Force();
    if (connected() && link->out.Due(now, kResendAfter)) {
      const auto subject = it->roomSide ? viewersSubject(it->code) : hostSubject(it->code);
      for (const auto& wire : link->out.Resend(now)) publish(subject, wire);
    }
    ++it;
  }
  rejoinDue(now);
  leavesDue(now, all);
  endDropped();
}

void busRoomStore::resendLoop() {
  std::unique_lock wait(resendMu_);
  StreamSender::Clock::time_point lastResend{};
  while (!stopResend_) {
    const bool all = std::exchange(resendAll_, false);
    wait.unlock();
    const auto now = StreamSender::Clock::now();
    if (acksOwing_) {
      // Acknowledgements of lines after which no other line came.
      std::lock_guard lock(mu_);
      flushAcksDue(now);
    }
    if (all || now - lastResend >= kResendAfter / 5) {
      lastResend = now;
      resendDue(all);
    }
    wait.lock();
    resendWake_.wait_for(wait, kAckDelay, [&] { return stopResend_ || resendAll_; });
  }
}

}  // namespace tessaran::signaling::busstore
