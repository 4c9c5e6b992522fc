// Numbered, acknowledged delivery of one pairing's messages from one relay node to another
// (private to signaling). The bus delivers at most once: a message written in the moment a bus
// server dies, or sent through a server that has not yet heard where the other node listens, is
// lost. Each side of a pairing therefore numbers what it sends, keeps it until the other side
// acknowledges it, and sends it again when no acknowledgement comes; the receiving side delivers
// in order and drops what it has seen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tessaran::signaling {

// What one side of a pairing may hold unacknowledged: beyond it the pairing is closed rather
// than buffered without end (the other node is gone or far behind).
struct StreamBounds {
  std::size_t messages = 1024;
  std::size_t bytes = 2 << 20;  // a few of the largest messages a client may send
};

// What the senders of one node hold unacknowledged in all (bytes), read without their lock.
using StreamTotal = std::atomic<std::size_t>;

// Sent and not yet acknowledged.
class StreamSender {
 public:
  using Clock = std::chrono::steady_clock;

  StreamSender() = default;
  explicit StreamSender(StreamBounds bounds) : bounds_(bounds) {}
  // What it holds leaves its total with it (or moves with it).
  ~StreamSender() { release(); }
  StreamSender(StreamSender&& o) noexcept { take(o); }
  StreamSender& operator=(StreamSender&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // The number the next message gets.
  std::uint64_t NextSeq() const { return next_; }
  // Keeps the message numbered NextSeq() (wire: what goes on the bus) until it is
  // acknowledged; false, keeping nothing, when the bounds would be exceeded or the sender was
  // dropped. total: where the node counts what all its senders hold (kept from the first push).
  bool Push(std::string wire, Clock::time_point now, StreamTotal* total = nullptr);
  // The other side has everything up to seq.
  void Ack(std::uint64_t seq, Clock::time_point now);
  bool Idle() const { return unacked_.empty(); }
  std::size_t Bytes() const { return bytes_; }
  // Lets go of what it holds and takes nothing more: its pairing is being ended.
  void Drop();
  bool Dropped() const { return dropped_; }
  // Whether the unacknowledged messages are due again (no progress for after, or forced).
  bool Due(Clock::time_point now, Clock::duration after) const {
    return !unacked_.empty() && now - lastProgress_ >= after;
  }
  // The unacknowledged messages, oldest first, to be sent again; the wait starts anew.
  const std::deque<std::string>& Resend(Clock::time_point now) {
    lastProgress_ = now;
    return unacked_;
  }
  // The next check finds the messages due (the bus connection was restored).
  void Force() { lastProgress_ = {}; }

 private:
  void release() {
    if (total_) *total_ -= bytes_;
  }
  void take(StreamSender& o) {
    bounds_ = o.bounds_;
    next_ = o.next_;
    first_ = o.first_;
    unacked_ = std::move(o.unacked_);
    bytes_ = std::exchange(o.bytes_, 0);
    total_ = std::exchange(o.total_, nullptr);
    dropped_ = o.dropped_;
    lastProgress_ = o.lastProgress_;
    o.unacked_.clear();
  }

  StreamBounds bounds_;
  std::uint64_t next_ = 1;
  std::uint64_t first_ = 1;  // the number of unacked_.front()
  std::deque<std::string> unacked_;
  std::size_t bytes_ = 0;
  StreamTotal* total_ = nullptr;
  bool dropped_ = false;
  Clock::time_point lastProgress_{};
};

// Delivered so far, in order.
class StreamReceiver {
 public:
  enum class Verdict {
    Deliver,    // the next one: deliver it
    Duplicate,  // seen before
    Gap,        // one before it was lost: wait until the sender sends again from there
  };
  Verdict Accept(std::uint64_t seq);
  // The last number delivered in order (what the acknowledgement says).
  std::uint64_t Delivered() const { return next_ - 1; }

 private:
  std::uint64_t next_ = 1;
};

// Both directions of one pairing on one node: the pairing's name (given by the node that keeps
// the room when it admits the viewer; empty: not paired) and its two streams.
struct PairingLink {
  std::string id;
  StreamSender out;
  StreamReceiver in;
};

}  // namespace tessaran::signaling
