// The Linux command lines: x11grab of $DISPLAY, then the encoder's list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "test_util.h"

using captest::Words;
using tessaran::capture::BuildFFmpegArgs;

namespace {

std::string x11grab(int fps, const std::string& display) {
  return "-hide_banner -loglevel warning -fflags nobuffer -flags low_delay -f x11grab "
         "-framerate " +
         std::to_string(fps) + " -draw_mouse 1 -i " + display + " -fps_mode passthrough ";
}

}  // namespace

TEST(BuildFFmpegArgsLinux, X11InputAndEncoderLists) {
  captest::EnvGuard display("DISPLAY", ":42");
  struct Case {
    int fps;
    std::string bitrate, encoder, want;
  };
  const std::vector<Case> cases = {
      // Frame rate 0 is 60 and an empty bitrate 6M; the encoder's case does not matter.
      {0, "", "X264",
       x11grab(60, ":42") +
           "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v "
           "baseline -b:v 6M -maxrate 6M -bufsize 2M -bf 0 -g 300 "
           "-force_key_frames expr:gte(t,n_forced*5) -x264-params aud=1:repeat-headers=1 "
           "-flush_packets 1 -f h264 pipe:1"},
      {30, "8M", "VAAPI",
       x11grab(30, ":42") +
           "-vaapi_device /dev/dri/renderD128 -vf format=nv12,hwupload -c:v h264_vaapi "
           "-profile:v constrained_baseline -rc_mode CBR -b:v 8M -maxrate 8M -bufsize 2M -bf 0 "
           "-g 150 -force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 "
           "pipe:1"},
      // The other hardware lists are the same as on Windows after the input.
      {60, "10M", "nvenc",
       x11grab(60, ":42") +
           "-pix_fmt nv12 -c:v h264_nvenc -preset p1 -tune ull -profile:v baseline -rc cbr "
           "-b:v 10M -maxrate 10M -bufsize 2M -bf 0 -g 300 -forced-idr 1 "
           "-force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 pipe:1"},
      {30, "8M", "qsv",
       x11grab(30, ":42") +
           "-pix_fmt nv12 -c:v h264_qsv -preset veryfast -profile:v baseline -b:v 8M -bf 0 "
           "-g 150 -force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 "
           "pipe:1"},
      {30, "8M", "amf",
       x11grab(30, ":42") +
           "-c:v h264_amf -usage ultralowlatency -quality speed -profile:v constrained_baseline "
           "-rc cbr -b:v 8M -maxrate 8M -bufsize 2M -bf 0 -g 120 -forced_idr true "
           "-force_key_frames expr:gte(t,n_forced*4) -aud 1 -flush_packets 1 -f h264 pipe:1"},
      // An unknown name gets x264's list.
      {30, "8M", "whatever",
       x11grab(30, ":42") +
           "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v "
           "baseline -b:v 8M -maxrate 8M -bufsize 2M -bf 0 -g 150 "
           "-force_key_frames expr:gte(t,n_forced*5) -x264-params aud=1:repeat-headers=1 "
           "-flush_packets 1 -f h264 pipe:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.fps) + " " + c.bitrate);
    EXPECT_EQ(BuildFFmpegArgs(c.fps, c.bitrate, c.encoder), Words(c.want));
  }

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
