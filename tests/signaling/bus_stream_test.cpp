// The numbering and acknowledgement of a pairing's lines between relay nodes.
#include "bus_stream.h"

#include <gtest/gtest.h>

namespace tessaran::signaling {
namespace {

using namespace std::chrono_literals;
using Clock = StreamSender::Clock;

TEST(BusStream, TheReceiverDeliversEachLineOnceInOrder) {
  using V = StreamReceiver::Verdict;
  StreamReceiver r;
  // Line 3 is lost on the way: 4 waits until the sender goes back to 3.
  const struct {
    std::uint64_t seq;
    V verdict;
    std::uint64_t delivered;
  } steps[] = {{1, V::Deliver, 1}, {2, V::Deliver, 2}, {4, V::Gap, 2},       {2, V::Duplicate, 2},
               {3, V::Deliver, 3}, {4, V::Deliver, 4}, {4, V::Duplicate, 4}, {1, V::Duplicate, 4}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    EXPECT_EQ(r.Accept(s.seq), s.verdict);
    EXPECT_EQ(r.Delivered(), s.delivered);
  }
}

TEST(BusStream, TheSenderKeepsLinesUntilAcknowledgedWithinItsBounds) {
  const auto t0 = Clock::now();
  StreamSender s(StreamBounds{3, 10});
  EXPECT_TRUE(s.Push("aaa", t0));
  EXPECT_TRUE(s.Push("bbb", t0));
  EXPECT_TRUE(s.Push("ccc", t0));
  EXPECT_FALSE(s.Push("d", t0)) << "a fourth line is over the count";
  EXPECT_EQ(s.NextSeq(), 4u);

  // Not due before the wait has passed; then all of them, oldest first.
  EXPECT_FALSE(s.Due(t0 + 100ms, 500ms));
  ASSERT_TRUE(s.Due(t0 + 500ms, 500ms));
  EXPECT_EQ(s.Resend(t0 + 500ms), (std::deque<std::string>{"aaa", "bbb", "ccc"}));
  EXPECT_FALSE(s.Due(t0 + 600ms, 500ms));

  // A cumulative acknowledgement; a stale or excessive one changes nothing it should not.
  s.Ack(2, t0 + 700ms);
  s.Ack(1, t0 + 700ms);
  EXPECT_EQ(s.Resend(t0 + 700ms), (std::deque<std::string>{"ccc"}));
  EXPECT_FALSE(s.Push("12345678", t0)) << "over the bytes";
  EXPECT_TRUE(s.Push("1234567", t0));
  s.Ack(99, t0 + 800ms);
  EXPECT_TRUE(s.Idle());
  EXPECT_EQ(s.Bytes(), 0u);
  EXPECT_FALSE(s.Due(t0 + 10s, 500ms));

  // After a reconnection everything waiting goes at once.
  EXPECT_TRUE(s.Push("e", t0 + 10s));
  s.Force();
  EXPECT_TRUE(s.Due(t0 + 10s, 500ms));
  EXPECT_EQ(s.NextSeq(), 6u);
}

TEST(BusStream, SendersCountWhatTheyHoldInTheNodesTotal) {
  const auto t0 = Clock::now();
  StreamTotal total{0};
  {
    StreamSender a, b;
    ASSERT_TRUE(a.Push("aaaa", t0, &total));
    ASSERT_TRUE(b.Push("bb", t0, &total));
    EXPECT_EQ(total, 6u);
    a.Ack(1, t0);
    ASSERT_TRUE(a.Push("ccc", t0, &total));
    EXPECT_EQ(total, 5u);

    // What a sender holds moves with it and leaves with it.
    StreamSender moved = std::move(a);
    EXPECT_EQ(total, 5u);
    a = StreamSender{};
    EXPECT_EQ(total, 5u);
    moved = StreamSender{};
    EXPECT_EQ(total, 2u);

    // A dropped sender lets go at once and takes nothing more.
    b.Drop();
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(b.Push("x", t0, &total));
    b.Ack(9, t0);
    EXPECT_TRUE(b.Idle());

    ASSERT_TRUE(a.Push("dd", t0, &total));
    EXPECT_EQ(total, 2u);
  }
  EXPECT_EQ(total, 0u) << "a sender that goes away lets go of what it held";
}

}  // namespace
}  // namespace tessaran::signaling
