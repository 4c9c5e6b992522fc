// A collector of the machine the tests run on: shape of the report and concurrent use.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "health.h"

namespace tessaran::health {
namespace {

void expectSane(const Snapshot& s) {
  EXPECT_EQ(s.Type, "health");
  EXPECT_TRUE(s.Status == "ok" || s.Status == "warn" || s.Status == "critical") << s.Status;
  EXPECT_FALSE(s.HostName.empty());
  EXPECT_FALSE(s.OS.empty());
  EXPECT_GE(s.CPUCores, 1);
  EXPECT_GE(s.CPUPercent, 0);
  EXPECT_LE(s.CPUPercent, 100);
  EXPECT_GT(s.RAMTotalGB, 0);
  EXPECT_LE(s.RAMUsedGB, s.RAMTotalGB);
  EXPECT_GE(s.RAMPercent, 0);
  EXPECT_LE(s.RAMPercent, 100);
  EXPECT_GT(s.UptimeSec, 0u);
  for (const DiskStat& d : s.Disks) {
    EXPECT_FALSE(d.Mount.empty());
    EXPECT_GT(d.TotalGB, 0) << d.Mount;
    EXPECT_LE(d.FreeGB, d.TotalGB) << d.Mount;
    EXPECT_EQ(d.Status, EvaluateDiskStatus(d.UsedPercent)) << d.Mount;
  }
  EXPECT_EQ(s.Status, EvaluateOverallStatus(s.CPUPercent, s.RAMPercent, s.Disks));
}

TEST(Collector, ReportsThisMachine) {
  auto c = NewCollector();
  Snapshot s = c->Collect();
  expectSane(s);
  // The fixed facts stay as read at creation.
  Snapshot t = c->Collect();
  EXPECT_EQ(t.HostName, s.HostName);
  EXPECT_EQ(t.CPUModel, s.CPUModel);
  EXPECT_EQ(t.GPUName, s.GPUName);
  EXPECT_EQ(t.CPUCores, s.CPUCores);
}

TEST(Collector, CollectsOnSeveralThreadsAtOnce) {
  auto c = NewCollector();
  std::vector<std::thread> threads;
  std::vector<Snapshot> last(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&c, &last, i] {
      for (int n = 0; n < 20; ++n) last[i] = c->Collect();
    });
  }
  for (auto& t : threads) t.join();
  for (const Snapshot& s : last) expectSane(s);
}

}  // namespace
}  // namespace tessaran::health
