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
  if (k.roomSide) {
    auto it = hosted_.find(k.code);
    if (it == hosted_.end()) return nullptr;
    if (it->second.viewer.id == k.id) return &it->second.viewer.link;
    if (it->second.pending.id == k.id) return &it->second.pending.link;
    return nullptr;
  }
  auto vs = viewers_.find(k.code);
  if (vs == viewers_.end()) return nullptr;
  auto it = vs->second.members.find(k.id);
  if (it == vs->second.members.end() || it->second.link.id.empty()) return nullptr;
  return &it->second.link;
}

bool busRoomStore::sendNumbered(const linkKey& k, PairingLink& link, const std::string& subject,
                                const std::string& head, const std::string& payload) {
  std::string wire = fmt::format("{} {} {}\n", head, link.id, link.out.NextSeq()) + payload;
  const bool wasIdle = link.out.Idle();
  if (!link.out.Push(wire, StreamSender::Clock::now())) {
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

bool busRoomStore::receiveNumbered(const linkKey& k, PairingLink& link, const std::string& seq) {
  std::uint64_t n = 0;
  if (!parseSeq(seq, n)) return false;
  acksOwed_.insert(k);
  ++receivedSinceAck_;
  return link.in.Accept(n) == StreamReceiver::Verdict::Deliver;
}

void busRoomStore::toViewer(const std::string& code, viewerRef& v, const std::string& line) {
  const linkKey k{code, v.id, true};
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
  if (sendNumbered({code, id, false}, v.link, hostSubject(code), "msg " + id, object)) return;
  v.member->Close();
}

void busRoomStore::flushAcks() {
  for (const auto& k : acksOwed_) {
    const PairingLink* link = findLink(k);
    if (!link) continue;
    if (k.roomSide) {
      publish(viewersSubject(k.code),
              fmt::format("ack {} {} {} {}", k.id, node_, link->id, link->in.Delivered()));
    } else {
      publish(hostSubject(k.code),
              fmt::format("ack {} {} {}", k.id, link->id, link->in.Delivered()));
    }
  }
  acksOwed_.clear();
  receivedSinceAck_ = 0;
}

void busRoomStore::resendDue(bool all) {
  const auto now = StreamSender::Clock::now();
  std::lock_guard lock(mu_);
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
}

void busRoomStore::resendLoop() {
  std::unique_lock wait(resendMu_);
  while (!stopResend_) {
    const bool all = std::exchange(resendAll_, false);
    wait.unlock();
    resendDue(all);
    wait.lock();
    resendWake_.wait_for(wait, kResendAfter / 5, [&] { return stopResend_ || resendAll_; });
  }
}

}  // namespace tessaran::signaling::busstore
