// The Windows command lines (pure data; checked on every platform).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

using tessaran::capture::BuildFFmpegArgs;
using Args = std::vector<std::string>;

namespace {

Args input(const std::string& graph) {
  return {"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-flags",
          "low_delay",    "-f",        "lavfi",   "-i",      graph};
}
std::string ddagrab(const std::string& f) {
  return "ddagrab=framerate=" + f + ":draw_mouse=1:dup_frames=1,hwdownload,format=bgra";
}

Args amf(const std::string& b, const std::string& g) {
  return {"-c:v",
          "h264_amf",
          "-usage",
          "ultralowlatency",
          "-quality",
          "speed",
          "-profile:v",
          "constrained_baseline",
          "-rc",
          "cbr",
          "-b:v",
          b,
          "-maxrate",
          b,
          "-bufsize",
          "2M",
          "-bf",
          "0",
          "-g",
          g,
          "-forced_idr",
          "true",
          "-force_key_frames",
          "expr:gte(t,n_forced*4)",
          "-aud",
          "1",
          "-flush_packets",
          "1",
          "-f",
          "h264",
          "pipe:1"};
}
Args qsv(const std::string& b, const std::string& g) {
  return {"-pix_fmt",
          "nv12",
          "-c:v",
          "h264_qsv",
          "-preset",
          "veryfast",
          "-profile:v",
          "baseline",
          "-b:v",
          b,
          "-bf",
          "0",
          "-g",
          g,
          "-force_key_frames",
          "expr:gte(t,n_forced*5)",
          "-aud",
          "1",
          "-flush_packets",
          "1",
          "-f",
          "h264",
          "pipe:1"};
}
Args nvenc(const std::string& b, const std::string& g) {
  return {"-pix_fmt",
          "nv12",
          "-c:v",
          "h264_nvenc",
          "-preset",
          "p1",
          "-tune",
          "ull",
          "-profile:v",
          "baseline",
          "-rc",
          "cbr",
          "-b:v",
          b,
          "-maxrate",
          b,
          "-bufsize",
          "2M",
          "-bf",
          "0",
          "-g",
          g,
          "-forced-idr",
          "1",
          "-force_key_frames",
          "expr:gte(t,n_forced*5)",
          "-aud",
          "1",
          "-flush_packets",
          "1",
          "-f",
          "h264",
          "pipe:1"};
}
Args videotoolbox(const std::string& b, const std::string& g) {
  return {"-pix_fmt",
          "nv12",
          "-c:v",
          "h264_videotoolbox",
          "-realtime",
          "true",
          "-profile:v",
          "baseline",
          "-b:v",
          b,
          "-maxrate",
          b,
          "-bf",
          "0",
          "-g",
          g,
          "-force_key_frames",
          "expr:gte(t,n_forced*4)",
          "-flush_packets",
          "1",
          "-f",
          "h264",
          "pipe:1"};
}
Args x264(const std::string& b, const std::string& g) {
  return {"-pix_fmt",
          "yuv420p",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-profile:v",
          "baseline",
          "-b:v",
          b,
          "-maxrate",
          b,
          "-bufsize",
          "2M",
          "-bf",
          "0",
          "-g",
          g,
          "-force_key_frames",
          "expr:gte(t,n_forced*5)",
          "-x264-params",
          "aud=1:repeat-headers=1",
          "-flush_packets",
          "1",
          "-f",
          "h264",
          "pipe:1"};
}

Args join(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(BuildFFmpegArgsWindows, EveryEncoderListArgumentForArgument) {
  struct Case {
    int fps;
    std::string bitrate, encoder;
    Args want;
  };
  const std::vector<Case> cases = {
      {60, "10M", "nvenc", join(input(ddagrab("60")), nvenc("10M", "300"))},
      {30, "8M", "amf", join(input("vsrc_amf=framerate=30"), amf("8M", "120"))},
      {30, "4M", "qsv", join(input(ddagrab("30")), qsv("4M", "150"))},
      {24, "3M", "videotoolbox", join(input(ddagrab("24")), videotoolbox("3M", "96"))},
      {60, "10M", "x264", join(input(ddagrab("60")), x264("10M", "300"))},
      // Frame rates of 0 or less are 60, in the graph and in -g.
      {0, "8M", "x264", join(input(ddagrab("60")), x264("8M", "300"))},
      {-5, "8M", "amf", join(input("vsrc_amf=framerate=60"), amf("8M", "240"))},
      // An empty bitrate is 6M; any other text is passed on as it is.
      {30, "", "nvenc", join(input(ddagrab("30")), nvenc("6M", "150"))},
      {30, "8 M;x", "qsv", join(input(ddagrab("30")), qsv("8 M;x", "150"))},
      // The encoder is chosen by its lower-case form; unknown names get the x264 list.
      {60, "10M", "NVENC", join(input(ddagrab("60")), nvenc("10M", "300"))},
      {30, "8M", "Amf", join(input("vsrc_amf=framerate=30"), amf("8M", "120"))},
      {30, "8M", "auto", join(input(ddagrab("30")), x264("8M", "150"))},
      {30, "8M", "", join(input(ddagrab("30")), x264("8M", "150"))},
      {30, "8M", "vaapi", join(input(ddagrab("30")), x264("8M", "150"))},
      {30, "8M", "h264_nvenc", join(input(ddagrab("30")), x264("8M", "150"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.fps) + " " + c.bitrate);
    EXPECT_EQ(BuildFFmpegArgs(c.fps, c.bitrate, c.encoder), c.want);
  }
  EXPECT_EQ(BuildFFmpegArgs(60, "10M", "nvenc").size(), 44u);
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "amf").size(), 42u);
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264").size(), 40u);
}

// Where Desktop Duplication cannot start, every encoder but AMF (which reads the screen through
// its own source) captures through GDI; the encoder's list stays the same.
TEST(BuildFFmpegArgsWindows, GdiCaptureReplacesDesktopDuplication) {
  using tessaran::capture::ScreenSourceFor;
  using tessaran::capture::UseScreenSource;
  const Args gdi = {"-hide_banner", "-loglevel",   "warning", "-fflags", "nobuffer",
                    "-flags",       "low_delay",   "-f",      "gdigrab", "-framerate",
                    "30",           "-draw_mouse", "1",       "-i",      "desktop"};
  UseScreenSource("gdigrab");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264"), join(gdi, x264("8M", "150")));
  EXPECT_EQ(BuildFFmpegArgs(30, "4M", "qsv"), join(gdi, qsv("4M", "150")));
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "amf"),
            join(input("vsrc_amf=framerate=30"), amf("8M", "120")));
  EXPECT_EQ(ScreenSourceFor("x264"), "gdigrab");
  EXPECT_EQ(ScreenSourceFor("amf"), "vsrc_amf");
  UseScreenSource("");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264"), join(input(ddagrab("30")), x264("8M", "150")));
  EXPECT_EQ(ScreenSourceFor("x264"), "ddagrab");
}
