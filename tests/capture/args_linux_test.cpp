// The Linux command lines: x11grab of $DISPLAY, then the encoder's list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "test_util.h"

using tessaran::capture::BuildFFmpegArgs;
using Args = std::vector<std::string>;

namespace {

Args input(const std::string& fps, const std::string& display) {
  return {
      "-hide_banner", "-loglevel", "warning",    "-fflags", "nobuffer",    "-flags", "low_delay",
      "-f",           "x11grab",   "-framerate", fps,       "-draw_mouse", "1",      "-i",
      display,        "-fps_mode", "passthrough"};
}
Args tail(const Args& full) { return Args(full.begin() + 17, full.end()); }

}  // namespace

TEST(BuildFFmpegArgsLinux, X11InputAndEncoderLists) {
  captest::EnvGuard display("DISPLAY", ":42");
  auto x264 = BuildFFmpegArgs(0, "", "X264");
  ASSERT_EQ(x264.size(), 17u + 29u);
  EXPECT_EQ(Args(x264.begin(), x264.begin() + 17), input("60", ":42"));
  EXPECT_EQ(tail(x264), (Args{"-pix_fmt",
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
                              "6M",
                              "-maxrate",
                              "6M",
                              "-bufsize",
                              "2M",
                              "-bf",
                              "0",
                              "-g",
                              "300",
                              "-force_key_frames",
                              "expr:gte(t,n_forced*5)",
                              "-x264-params",
                              "aud=1:repeat-headers=1",
                              "-flush_packets",
                              "1",
                              "-f",
                              "h264",
                              "pipe:1"}));

  auto vaapi = BuildFFmpegArgs(30, "8M", "VAAPI");
  EXPECT_EQ(Args(vaapi.begin(), vaapi.begin() + 17), input("30", ":42"));
  EXPECT_EQ(tail(vaapi), (Args{"-vaapi_device",
                               "/dev/dri/renderD128",
                               "-vf",
                               "format=nv12,hwupload",
                               "-c:v",
                               "h264_vaapi",
                               "-profile:v",
                               "constrained_baseline",
                               "-rc_mode",
                               "CBR",
                               "-b:v",
                               "8M",
                               "-maxrate",
                               "8M",
                               "-bufsize",
                               "2M",
                               "-bf",
                               "0",
                               "-g",
                               "150",
                               "-force_key_frames",
                               "expr:gte(t,n_forced*5)",
                               "-aud",
                               "1",
                               "-flush_packets",
                               "1",
                               "-f",
                               "h264",
                               "pipe:1"}));

  // The hardware lists are the same as on Windows after the input.
  auto nvenc = BuildFFmpegArgs(60, "10M", "nvenc");
  EXPECT_EQ(nvenc.size(), 17u + 33u);
  EXPECT_EQ(nvenc[17 + 3], "h264_nvenc");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "qsv").size(), 17u + 23u);
  EXPECT_EQ(tail(BuildFFmpegArgs(30, "8M", "whatever")), tail(BuildFFmpegArgs(30, "8M", "x264")));

  captest::EnvGuard other("DISPLAY", ":7.1");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264")[14], ":7.1");
}

// x264's command line as it is built here, with the output options that follow the screen
// input, is accepted by the installed FFmpeg and gives the stream shape the splitter expects:
// delimiters and parameter sets in front of IDR pictures.
TEST(BuildFFmpegArgsLinux, RealFFmpegAcceptsTheX264List) {
  captest::TempDir dir;
  auto args = BuildFFmpegArgs(30, "2M", "x264");
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=s=320x240 -frames:v 5";
  for (std::size_t i = 15; i < args.size(); i++) cmd += " '" + args[i] + "'";
  cmd += " > '" + (dir.Path() / "out.h264").string() + "'";
  ASSERT_TRUE(captest::Run(cmd)) << cmd;
  std::string out = captest::ReadFile(dir.Path() / "out.h264");
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(0, 5), std::string("\0\0\0\1\x09", 5));  // an access unit delimiter first
}
