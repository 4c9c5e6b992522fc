#include "bus_stream.h"

namespace tessaran::signaling {

bool StreamSender::Push(std::string wire, Clock::time_point now, StreamTotal* total) {
  if (dropped_ || unacked_.size() + 1 > bounds_.messages || bytes_ + wire.size() > bounds_.bytes)
    return false;
  // The wait for an acknowledgement starts with the oldest message waiting.
  if (unacked_.empty()) lastProgress_ = now;
  if (!total_) total_ = total;
  bytes_ += wire.size();
  if (total_) *total_ += wire.size();
  unacked_.push_back(std::move(wire));
  ++next_;
  return true;
}

void StreamSender::Ack(std::uint64_t seq, Clock::time_point now) {
  if (seq >= next_) seq = next_ - 1;  // never more than was sent
  if (seq < first_) return;
  while (first_ <= seq) {
    bytes_ -= unacked_.front().size();
    if (total_) *total_ -= unacked_.front().size();
    unacked_.pop_front();
    ++first_;
  }
  lastProgress_ = now;
}

void StreamSender::Drop() {
  release();
  bytes_ = 0;
  unacked_.clear();
  first_ = next_;
  dropped_ = true;
}

StreamReceiver::Verdict StreamReceiver::Accept(std::uint64_t seq) {
  if (seq < next_) return Verdict::Duplicate;
  if (seq > next_) return Verdict::Gap;
  ++next_;
  return Verdict::Deliver;
}

}  // namespace tessaran::signaling
