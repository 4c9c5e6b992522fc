#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core.h"
#include "test_time.h"

using namespace std::chrono_literals;
using tessaran::Context;
using tessaran::ErrorKind;

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  auto sibling = Context::WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(ErrorKind::Canceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  EXPECT_FALSE(root->Err());

  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_EQ(sibling->Err().Text(), "context canceled");
}

TEST(Context, DeadlineCancelsWithItsOwnError) {
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(tessaran::testtime::Scaled(5s)));
  EXPECT_TRUE(ctx->Err().Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");

  auto past = Context::WithDeadline(Context::Background(), tessaran::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  // A child of an expired context inherits its reason.
  EXPECT_TRUE(Context::WithCancel(past)->Err().Is(ErrorKind::DeadlineExceeded));
}

TEST(Context, WaitForTimesOutWhileNotCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(20ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  t.join();
}

TEST(Context, AfterFuncRunsOnceAndNotAfterRelease) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, released{0};
  auto reg = ctx->AfterFunc([&] { ran++; });
  {
    auto gone = ctx->AfterFunc([&] { released++; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);

  // Registering on a cancelled context runs the function at once.
  int late = 0;
  auto r2 = ctx->AfterFunc([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx->AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  reg.Release();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ManyShortLivedChildrenDoNotPileUpOnTheParent) {
  auto root = Context::WithCancel(Context::Background());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        auto c = Context::WithTimeout(root, 1h);
        if (i % 2) c->Cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The parent still cancels promptly and nothing crashes under the sanitizers.
  root->Cancel();
  EXPECT_TRUE(root->Done());
}
