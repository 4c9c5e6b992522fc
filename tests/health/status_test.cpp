// The rounding, the conversions from bytes and the status rules.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "health.h"
#include "sampler.h"

namespace tessaran::health {
namespace {

TEST(Round1, RoundsToOneDecimalWithHalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {{84.96, 85},   {84.94, 84.9}, {0.25, 0.3}, {-0.25, -0.3},
               {12.34, 12.3}, {99.95, 100},  {0, 0},      {100, 100}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

TEST(EvaluateStatus, ThresholdsOfProcessorMemoryAndDisks) {
  auto disk = [](double used) {
    DiskStat d;
    d.UsedPercent = used;
    d.Status = EvaluateDiskStatus(used);
    return d;
  };
  struct Case {
    double cpu, ram;
    std::vector<DiskStat> disks;
    const char* want;
  } cases[] = {
      {round1(84.96), 0, {}, "warn"},  // reported as 85
      {round1(84.94), 0, {}, "ok"},    // reported as 84.9
      {0, 95, {}, "critical"},
      {0, 95, {disk(10)}, "critical"},
      {94.9, 94.9, {}, "warn"},
      {95, 0, {}, "critical"},
      {10, 10, {disk(88)}, "warn"},
      {10, 10, {disk(50), disk(92)}, "critical"},
      {90, 10, {disk(88)}, "warn"},
      {10, 10, {disk(84.9)}, "ok"},
      {0, 0, {}, "ok"},  // failed measurements never raise the verdict
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateOverallStatus(c.cpu, c.ram, c.disks), c.want) << c.cpu << " " << c.ram;
  }
  EXPECT_EQ(EvaluateDiskStatus(91.9), "warn");
  EXPECT_EQ(EvaluateDiskStatus(92), "critical");
  EXPECT_EQ(EvaluateDiskStatus(85), "warn");
  EXPECT_EQ(EvaluateDiskStatus(84.9), "ok");
}

TEST(MemoryFromBytes, SeventeenBillionByteMachine) {
  MemorySample m = memoryFromBytes(17'000'000'000, 2'000'000'000);
  EXPECT_DOUBLE_EQ(m.total, 15.8);
  EXPECT_DOUBLE_EQ(m.used, 14);
  EXPECT_DOUBLE_EQ(m.percent, 88.2);
  EXPECT_EQ(EvaluateOverallStatus(0, m.percent, {}), "warn");

  MemorySample none = memoryFromBytes(0, 0);
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.used, 0);
  EXPECT_EQ(none.percent, 0);
}

TEST(DiskFromBytes, RoundsThenJudges) {
  DiskStat d;
  // 91.96 % used is reported as 92, which is critical.
  ASSERT_TRUE(diskFromBytes("C:", 804ull << 20, 10000ull << 20, d));
  EXPECT_EQ(d.Mount, "C:");
  EXPECT_DOUBLE_EQ(d.UsedPercent, 92);
  EXPECT_EQ(d.Status, "critical");
  EXPECT_DOUBLE_EQ(d.TotalGB, 9.8);
  EXPECT_DOUBLE_EQ(d.FreeGB, 0.8);
  EXPECT_EQ(EvaluateOverallStatus(0, 0, {d}), "critical");

  ASSERT_TRUE(diskFromBytes("/", 12ull << 30, 100ull << 30, d));
  EXPECT_DOUBLE_EQ(d.UsedPercent, 88);
  EXPECT_EQ(d.Status, "warn");

  EXPECT_FALSE(diskFromBytes("D:", 0, 0, d));  // size 0: left out
}

}  // namespace
}  // namespace tessaran::health

namespace tessaran::health {
namespace {

// Only fixed drives with a known, non-zero size are reported, in letter order; the drive list
// and types are those a machine with every kind of drive would give.
TEST(FixedDrives, OnlyFixedDrivesWithASizeAreReported) {
  const std::map<char, unsigned> types = {{'A', 2},            // removable
                                          {'C', 3}, {'D', 5},  // CD-ROM
                                          {'E', 4},            // network
                                          {'F', 6},            // RAM disk
                                          {'G', 3},            // fixed, space unknown
                                          {'H', 3},            // fixed, size 0
                                          {'I', 1},            // no root directory
                                          {'Z', 3}};
  std::uint32_t mask = 0;
  for (const auto& [letter, type] : types) mask |= std::uint32_t{1} << (letter - 'A');
  mask |= std::uint32_t{1} << ('Q' - 'A');  // in the mask, unknown type (0)
  std::vector<char> asked;
  auto disks = fixedDrives(
      mask,
      [&](char letter) {
        auto it = types.find(letter);
        return it == types.end() ? 0u : it->second;
      },
      [&](char letter, std::uint64_t& free, std::uint64_t& total) {
        asked.push_back(letter);
        if (letter == 'G') return false;
        free = std::uint64_t{1} << 30;
        total = letter == 'H' ? 0 : std::uint64_t{4} << 30;
        return true;
      });
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Mount, "C:");
  EXPECT_EQ(disks[1].Mount, "Z:");
  EXPECT_DOUBLE_EQ(disks[1].TotalGB, 4);
  EXPECT_DOUBLE_EQ(disks[1].UsedPercent, 75);
  EXPECT_EQ(asked, (std::vector<char>{'C', 'G', 'H', 'Z'}));  // space only of fixed drives
  EXPECT_TRUE(
      fixedDrives(
          0, [](char) { return 3u; }, [](char, std::uint64_t&, std::uint64_t&) { return true; })
          .empty());
}

}  // namespace
}  // namespace tessaran::health
