// The lockout of wrong PINs, on a clock of the test's own.
#include "pin_lockout.h"

#include <gtest/gtest.h>

namespace tessaran::webrtcagent {
namespace {

using namespace std::chrono_literals;

PINLockout::Settings settings() {
  PINLockout::Settings s;
  s.FreeFailures = 3;
  s.Base = 1s;
  s.Max = 8s;
  s.ForgetAfter = 1h;
  return s;
}

// Each wrong PIN once the lock has passed: two are free, then the lock doubles to its maximum.
TEST(PINLockout, LockDoublesUpToTheMaximum) {
  PINLockout l(settings());
  Clock::time_point now{};
  const Clock::duration expected[] = {0s, 0s, 1s, 2s, 4s, 8s, 8s, 8s};
  for (std::size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(l.LockedFor("192.0.2.1", now), 0s);
    EXPECT_EQ(l.Failure("192.0.2.1", now), expected[i]);
    EXPECT_EQ(l.LockedFor("192.0.2.1", now), expected[i]);
    if (expected[i] > 0s) {
      EXPECT_EQ(l.LockedFor("192.0.2.1", now + expected[i] - 1ms), 1ms);
    }
    now += expected[i];
  }
  // A correct PIN starts the count again.
  l.Success("192.0.2.1");
  EXPECT_EQ(l.Failure("192.0.2.1", now), 0s);
  EXPECT_EQ(l.Failures("192.0.2.1", now), 1);
}

// Wrong PINs are forgotten after a quiet hour, and not before.
TEST(PINLockout, QuietTimeForgetsTheCount) {
  PINLockout l(settings());
  Clock::time_point now{};
  l.Failure("192.0.2.1", now);
  l.Failure("192.0.2.1", now + 1s);
  EXPECT_EQ(l.Failures("192.0.2.1", now + 1s + 1h - 1ms), 2);
  now += 1s + 1h;
  EXPECT_EQ(l.Failures("192.0.2.1", now), 0);
  EXPECT_EQ(l.Failure("192.0.2.1", now), 0s);  // the first of a new count: free
  EXPECT_EQ(l.Failure("192.0.2.1", now), 0s);
  EXPECT_EQ(l.Failure("192.0.2.1", now), 1s);
  // A lock longer than the quiet time is not forgotten while it lasts.
  auto s = settings();
  s.ForgetAfter = 1s;
  s.Max = s.Base = 10s;
  PINLockout shortMemory(s);
  for (int i = 0; i < 3; i++) shortMemory.Failure("a", Clock::time_point{});
  EXPECT_EQ(shortMemory.LockedFor("a", Clock::time_point{} + 5s), 5s);
}

// Each address has its own count: a stranger's guesses leave the owner's address free. An IPv6
// network /64 counts as one address; no address at all is one shared bucket.
TEST(PINLockout, CountsPerAddress) {
  PINLockout l(settings());
  const Clock::time_point now{};
  for (const char* a : {"2001:db8:1:2::10", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::ffff"}) {
    l.Failure(a, now);
  }
  EXPECT_EQ(l.LockedFor("2001:db8:1:2::99", now), 1s);
  EXPECT_EQ(l.LockedFor("2001:db8:1:3::10", now), 0s);
  EXPECT_EQ(l.LockedFor("192.0.2.1", now), 0s);
  EXPECT_EQ(l.LockedFor("", now), 0s);
  for (int i = 0; i < 3; i++) l.Failure("", now);
  EXPECT_EQ(l.LockedFor("", now), 1s);
  EXPECT_EQ(l.LockedFor("192.0.2.1", now), 0s);
  EXPECT_EQ(PINLockout::Bucket("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(PINLockout::Bucket("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

// Many addresses cannot grow the memory without bound: the one idle longest goes.
TEST(PINLockout, RemembersABoundedNumberOfAddresses) {
  auto s = settings();
  s.MaxAddresses = 3;
  PINLockout l(s);
  Clock::time_point now{};
  for (int i = 0; i < 3; i++) l.Failure("owner", now);  // locked 1 s
  for (int i = 0; i < 5; i++) l.Failure("10.0.0." + std::to_string(i), now += 10ms);
  EXPECT_EQ(l.Failures("10.0.0.4", now), 1);
  EXPECT_EQ(l.Failures("10.0.0.0", now), 0);
  EXPECT_GT(l.LockedFor("owner", now), 0s);  // still locked: it outlives newer idle entries
}

}  // namespace
}  // namespace tessaran::webrtcagent
