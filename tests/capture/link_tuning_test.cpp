// What a capture changes in the encoder's list for a real network: keyframes only as a safety
// net, a burst size that follows the bit rate, and the scaler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "test_util.h"

using tessaran::capture::BitrateKbps;
using tessaran::capture::BuildCaptureArgs;
using tessaran::capture::CaptureSettings;

namespace {

// The value after option in args, or "" when the option is absent.
std::string valueOf(const std::vector<std::string>& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == option) return args[i + 1];
  }
  return "";
}

std::ptrdiff_t indexOf(const std::vector<std::string>& args, const std::string& word) {
  for (std::size_t i = 0; i < args.size(); i++) {
    if (args[i] == word) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

TEST(BuildCaptureArgs, SafetyKeyFramesBurstSizeAndScaler) {
  captest::EnvGuard display("DISPLAY", ":42");
  struct Case {
    CaptureSettings s;
    std::string bufsize, g, vf;
  };
  const std::vector<Case> cases = {
      // A fast link keeps the base lists' burst; a slow one gets a quarter second of its rate.
      {{60, "10M", "x264", 0}, "2000k", "3600", ""},
      {{30, "3M", "x264", 720}, "750k", "1800", "scale=-2:720:flags=fast_bilinear"},
      {{30, "200k", "nvenc", 0}, "100k", "1800", ""},
      // The GPU upload stays behind the scaler.
      {{30, "2500k", "vaapi", 540},
       "625k",
       "1800",
       "scale=-2:540:flags=fast_bilinear,format=nv12,hwupload"},
      // A bit rate that cannot be read keeps the base burst size; FFmpeg judges the rate.
      {{0, "lots", "x264", 0}, "2M", "3600", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.Encoder + " " + c.s.Bitrate);
    const auto args = BuildCaptureArgs(c.s);
    EXPECT_EQ(valueOf(args, "-bufsize"), c.bufsize);
    EXPECT_EQ(valueOf(args, "-g"), c.g);
    EXPECT_EQ(valueOf(args, "-force_key_frames"), "expr:gte(t,n_forced*60)");
    EXPECT_EQ(valueOf(args, "-vf"), c.vf);
    if (!c.vf.empty()) {
      EXPECT_LT(indexOf(args, "-vf"), indexOf(args, "-c:v"));
    }
    // Everything else is the base list's.
    EXPECT_EQ(valueOf(args, "-b:v"), c.s.Bitrate);
    EXPECT_EQ(args.back(), "pipe:1");
  }
}

TEST(BitrateKbps, ReadsFFmpegNotation) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8M", 8000}, {"2.5M", 2500}, {"800k", 800}, {"8000000", 8000}, {"750K", 750}, {"", 0},
      {"M", 0},     {"-3M", 0},     {"1e9M", 0},   {"3Mb", 0},        {"nan", 0},    {"0", 0},
  };
  for (const auto& [text, kbps] : cases) {
    EXPECT_EQ(BitrateKbps(text), kbps) << text;
  }
}

// The scaled list is accepted by the installed FFmpeg and gives pictures of the asked height
// (the width follows the aspect ratio).
TEST(BuildCaptureArgs, RealFFmpegScalesThePicture) {
  captest::TempDir dir;
  auto args = BuildCaptureArgs({30, "1M", "x264", 240});
  const auto first = indexOf(args, "passthrough") + 1;
  ASSERT_GT(first, 0);
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=s=640x480 -frames:v 3";
  for (std::size_t i = static_cast<std::size_t>(first); i < args.size(); i++) {
    cmd += " '" + args[i] + "'";
  }
  const std::string out = (dir.Path() / "out.h264").string();
  cmd += " > '" + out + "'";
  ASSERT_TRUE(captest::Run(cmd)) << cmd;
  const std::string probe = (dir.Path() / "probe.txt").string();
  ASSERT_TRUE(
      captest::Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                   "-of csv=p=0 '" +
                   out + "' > '" + probe + "'"));
  EXPECT_EQ(captest::ReadFile(probe), "320,240\n");
}
