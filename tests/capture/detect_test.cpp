// Encoder detection against fake `ffmpeg` programs first on PATH.
#include <gtest/gtest.h>

#include <chrono>

#include "capture.h"
#include "test_util.h"

using tessaran::capture::DetectEncoder;
using Clock = std::chrono::steady_clock;

namespace {

// A fake ffmpeg that logs each run's encoder to calls.txt and then succeeds, fails or hangs.
std::string fake(const std::string& succeed, const std::string& hang = "none") {
  return "dir=$(/usr/bin/dirname \"$0\")\n"
         "for a in \"$@\"; do case \"$a\" in h264_*) enc=$a;; esac; done\n"
         "echo \"$enc\" >> \"$dir/calls.txt\"\n"
         "case \"$enc\" in " +
         hang +
         ") exec /bin/sleep 30;; esac\n"
         "case \"$enc\" in " +
         succeed +
         ") exit 0;; esac\n"
         "echo \"Cannot load $enc\" >&2; exit 1";
}

}  // namespace

TEST(DetectEncoder, ProbesInOrderAndTakesTheFirstThatWorks) {
  struct Case {
    std::string requested, succeed, want, calls;
  };
  const std::vector<Case> cases = {
      {"auto", "h264_nvenc", "nvenc", "h264_nvenc\n"},
      {"", "h264_vaapi", "vaapi", "h264_nvenc\nh264_vaapi\n"},
      {"auto", "h264_qsv|h264_vaapi", "vaapi", "h264_nvenc\nh264_vaapi\n"},
      {"auto", "none", "x264", "h264_nvenc\nh264_vaapi\nh264_qsv\n"},
      // Any other name comes back unchanged, unprobed.
      {"nvenc", "none", "nvenc", ""},
      {"AUTO", "h264_nvenc", "AUTO", ""},
      {"Auto", "h264_nvenc", "Auto", ""},
      {"x264", "h264_nvenc", "x264", ""},
      {"something", "h264_nvenc", "something", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requested '" + c.requested + "', working " + c.succeed);
    captest::FakeFFmpeg ff(fake(c.succeed));
    EXPECT_EQ(DetectEncoder(c.requested), c.want);
    EXPECT_EQ(captest::ReadFile(ff.Dir() / "calls.txt"), c.calls);
  }
}

TEST(DetectEncoder, AProbePastThreeSecondsIsKilledAndCountsAsFailed) {
  captest::FakeFFmpeg ff(fake("h264_nvenc|h264_qsv", "h264_nvenc"));
  auto start = Clock::now();
  EXPECT_EQ(DetectEncoder("auto"), "qsv");
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, tessaran::testtime::Scaled(std::chrono::seconds(20)));
  EXPECT_TRUE(captest::ChildrenNamed("sleep").empty());
  EXPECT_TRUE(captest::ChildrenNamed("ffmpeg").empty());
}

TEST(DetectEncoder, NoFFmpegOnThePathGivesX264AtOnce) {
  captest::FakeFFmpeg none("");
  auto start = Clock::now();
  EXPECT_EQ(DetectEncoder("auto"), "x264");
  EXPECT_LT(Clock::now() - start, tessaran::testtime::Scaled(std::chrono::seconds(1)));
}
