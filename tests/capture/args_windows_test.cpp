// The Windows command lines (pure data; checked on every platform).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"

using captest::Words;
using tessaran::capture::BuildFFmpegArgs;

namespace {

const std::string kFlags = "-hide_banner -loglevel warning -fflags nobuffer -flags low_delay ";
// The words after the input of a command line whose input is the given text, as one text.
std::string BuildFFmpegArgsTail(const std::vector<std::string>& args, const std::string& input) {
  std::string tail;
  for (std::size_t i = Words(input).size(); i < args.size(); i++) {
    tail += (tail.empty() ? "" : " ") + args[i];
  }
  return tail;
}

std::string ddagrab(int fps) {
  return kFlags + "-f lavfi -i ddagrab=framerate=" + std::to_string(fps) +
         ":draw_mouse=1:dup_frames=1,hwdownload,format=bgra ";
}

}  // namespace

TEST(BuildFFmpegArgsWindows, EveryEncoderListArgumentForArgument) {
  struct Case {
    int fps;
    std::string bitrate, encoder, want;
  };
  const std::vector<Case> cases = {
      {60, "10M", "nvenc",
       ddagrab(60) +
           "-pix_fmt nv12 -c:v h264_nvenc -preset p1 -tune ull -profile:v baseline -rc cbr "
           "-b:v 10M -maxrate 10M -bufsize 2M -bf 0 -g 300 -forced-idr 1 "
           "-force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 pipe:1"},
      // AMF captures through its own source.
      {30, "8M", "amf",
       kFlags +
           "-f lavfi -i vsrc_amf=framerate=30 "
           "-c:v h264_amf -usage ultralowlatency -quality speed -profile:v constrained_baseline "
           "-rc cbr -b:v 8M -maxrate 8M -bufsize 2M -bf 0 -g 120 -forced_idr true "
           "-force_key_frames expr:gte(t,n_forced*4) -aud 1 -flush_packets 1 -f h264 pipe:1"},
      {30, "4M", "qsv",
       ddagrab(30) +
           "-pix_fmt nv12 -c:v h264_qsv -preset veryfast -profile:v baseline -b:v 4M -bf 0 "
           "-g 150 -force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 "
           "pipe:1"},
      {24, "3M", "videotoolbox",
       ddagrab(24) +
           "-pix_fmt nv12 -c:v h264_videotoolbox -realtime true -profile:v baseline -b:v 3M "
           "-maxrate 3M -bf 0 -g 96 -force_key_frames expr:gte(t,n_forced*4) -flush_packets 1 "
           "-f h264 pipe:1"},
      {60, "10M", "x264",
       ddagrab(60) + "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v "
                     "baseline -b:v 10M -maxrate 10M -bufsize 2M -bf 0 -g 300 "
                     "-force_key_frames expr:gte(t,n_forced*5) -x264-params aud=1:repeat-headers=1 "
                     "-flush_packets 1 -f h264 pipe:1"},
      // Any bitrate text is passed on as it is.
      {30, "8 M;x", "qsv",
       ddagrab(30) +
           "-pix_fmt nv12 -c:v h264_qsv -preset veryfast -profile:v baseline -b:v '8 M;x' -bf 0 "
           "-g 150 -force_key_frames expr:gte(t,n_forced*5) -aud 1 -flush_packets 1 -f h264 "
           "pipe:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.fps) + " " + c.bitrate);
    EXPECT_EQ(BuildFFmpegArgs(c.fps, c.bitrate, c.encoder), Words(c.want));
  }
}

TEST(BuildFFmpegArgsWindows, DefaultsCaseAndUnknownEncoders) {
  struct Same {
    int fps;
    std::string bitrate, encoder;
    int asFps;
    std::string asBitrate, asEncoder;
  };
  const std::vector<Same> cases = {
      // Frame rates of 0 or less are 60, in the graph and in -g; an empty bitrate is 6M.
      {0, "8M", "x264", 60, "8M", "x264"},
      {-5, "8M", "amf", 60, "8M", "amf"},
      {30, "", "nvenc", 30, "6M", "nvenc"},
      // The encoder is chosen by its lower-case form; unknown names get the x264 list.
      {60, "10M", "NVENC", 60, "10M", "nvenc"},
      {30, "8M", "Amf", 30, "8M", "amf"},
      {30, "8M", "auto", 30, "8M", "x264"},
      {30, "8M", "", 30, "8M", "x264"},
      {30, "8M", "vaapi", 30, "8M", "x264"},
      {30, "8M", "h264_nvenc", 30, "8M", "x264"},
  };
  for (const Same& c : cases) {
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.fps) + " " + c.bitrate);
    EXPECT_EQ(BuildFFmpegArgs(c.fps, c.bitrate, c.encoder),
              BuildFFmpegArgs(c.asFps, c.asBitrate, c.asEncoder));
  }
}

// Where Desktop Duplication cannot start, every encoder but AMF (which reads the screen through
// its own source) captures through GDI; the encoder's list stays the same.
TEST(BuildFFmpegArgsWindows, GdiCaptureReplacesDesktopDuplication) {
  using tessaran::capture::ScreenSourceFor;
  using tessaran::capture::UseScreenSource;
  const std::string gdi = kFlags + "-f gdigrab -framerate 30 -draw_mouse 1 -i desktop ";
  const std::string x264 = BuildFFmpegArgsTail(BuildFFmpegArgs(30, "8M", "x264"), ddagrab(30));
  const std::string qsv = BuildFFmpegArgsTail(BuildFFmpegArgs(30, "4M", "qsv"), ddagrab(30));
  const auto amf = BuildFFmpegArgs(30, "8M", "amf");
  UseScreenSource("gdigrab");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264"), Words(gdi + x264));
  EXPECT_EQ(BuildFFmpegArgs(30, "4M", "qsv"), Words(gdi + qsv));
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "amf"), amf);
  EXPECT_EQ(ScreenSourceFor("x264"), "gdigrab");
  EXPECT_EQ(ScreenSourceFor("AMF"), "vsrc_amf");
  UseScreenSource("");
  EXPECT_EQ(BuildFFmpegArgs(30, "8M", "x264"), Words(ddagrab(30) + x264));
  EXPECT_EQ(ScreenSourceFor("x264"), "ddagrab");
}
