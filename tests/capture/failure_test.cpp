// What a person is told about a failed capture, from the errors of real FFmpeg runs.
#include <gmock/gmock.h>

#include "capture.h"
#include "core.h"
#include "test_util.h"

namespace tessaran::capture {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stream's error for a capture of display at that bitrate with the software encoder.
Error CaptureOn(const std::string& display, const std::string& bitrate) {
  captest::EnvGuard d("DISPLAY", display);
  return Stream(Context::Background(), 30, bitrate, "x264", [](AccessUnit) {});
}

TEST(DescribeFailure, RealFailuresGetTheirReasonAndNeverFFmpegsText) {
  captest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << xvfb.Error();
  Error noScreen = CaptureOn(":99999", "10M");
  Error badBitrate = CaptureOn(xvfb.Display(), "abc");
  Error noFFmpeg;
  {
    captest::FakeFFmpeg none("");  // PATH without ffmpeg
    noFFmpeg = CaptureOn(xvfb.Display(), "10M");
  }
  struct Case {
    const char* name;
    Error err;
    const char* says;
  } cases[] = {
      {"no screen", noScreen, "Nessuno schermo da catturare sul PC host"},
      {"bitrate", badBitrate, "FFmpeg non accetta il bitrate"},
      {"no FFmpeg", noFFmpeg, "FFmpeg non si avvia sul PC host: installa FFmpeg"},
      {"other", Error("ffmpeg terminato (exit status 1): [h264_nvenc] Cannot load libcuda.so.1"),
       "non è riuscita: scegli un'altra qualità o riavvia l'host"},
      {"ended by itself", Error(), "si è interrotta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.err || std::string(c.name) == "ended by itself");
    const std::string text = DescribeFailure(c.err);
    EXPECT_THAT(text, HasSubstr(c.says)) << c.err.Text();
    // FFmpeg's own words stay in the log.
    EXPECT_THAT(text, Not(HasSubstr("ffmpeg terminato")));
    EXPECT_THAT(text, Not(HasSubstr("@ 0x")));
  }
}

}  // namespace
}  // namespace tessaran::capture
