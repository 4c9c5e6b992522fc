// The Windows FFmpeg child: encoder probes and Stream against a fake ffmpeg.exe first on PATH.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture.h"
#include "internal.h"
#include "test_time.h"

using namespace tessaran;
using namespace tessaran::capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void setEnv(const wchar_t* name, const std::wstring& value) {
  ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

std::wstring getEnv(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// A temporary directory holding ffmpeg.exe (the fake) as the only entry of PATH.
class FakeFFmpeg {
 public:
  FakeFFmpeg(const std::wstring& mode, bool present = true) : oldPath_(getEnv(L"PATH")) {
    dir_ =
        fs::temp_directory_path() / ("tessaran-capture-" + std::to_string(::GetCurrentProcessId()) +
                                     "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    if (present) fs::copy_file(TESSARAN_FAKE_FFMPEG, dir_ / "ffmpeg.exe");
    setEnv(L"PATH", dir_.wstring());
    setEnv(L"FAKE_FFMPEG_MODE", mode);
    setEnv(L"FAKE_FFMPEG_LOG", (dir_ / "calls.txt").wstring());
  }
  ~FakeFFmpeg() {
    setEnv(L"PATH", oldPath_);
    setEnv(L"FAKE_FFMPEG_MODE", L"");
    setEnv(L"FAKE_FFMPEG_LOG", L"");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Calls() const {
    std::ifstream in(dir_ / "calls.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    std::erase(s, '\r');
    return s;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::wstring oldPath_;
};

}  // namespace

TEST(CaptureWindows, ConfigureCmdWindowHidesTheWindowOnly) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  configureCmdWindow(si);
  EXPECT_EQ(si.dwFlags, static_cast<DWORD>(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW));
  EXPECT_EQ(si.wShowWindow, SW_HIDE);
}

TEST(CaptureWindows, DetectEncoderProbesAmfNvencQsvInOrder) {
  {
    FakeFFmpeg ff(L"probe:h264_nvenc,h264_qsv|");
    EXPECT_EQ(DetectEncoder("auto"), "nvenc");
    EXPECT_EQ(ff.Calls(), "h264_amf\nh264_nvenc\n");
  }
  {
    FakeFFmpeg ff(L"probe:h264_amf,h264_nvenc|");
    EXPECT_EQ(DetectEncoder(""), "amf");
  }
  {
    FakeFFmpeg ff(L"probe:|");
    EXPECT_EQ(DetectEncoder("auto"), "x264");
    EXPECT_EQ(ff.Calls(), "h264_amf\nh264_nvenc\nh264_qsv\n");
  }
  {
    FakeFFmpeg ff(L"probe:h264_nvenc|");
    EXPECT_EQ(DetectEncoder("Auto"), "Auto");
    EXPECT_EQ(ff.Calls(), "");
  }
}

TEST(CaptureWindows, DetectEncoderKillsAProbePastThreeSeconds) {
  FakeFFmpeg ff(L"probe:h264_amf,h264_qsv|h264_amf");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DetectEncoder("auto"), "qsv");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

// A Desktop Duplication probe that fails means GDI capture; no FFmpeg at all means no source.
TEST(CaptureWindows, ScreenSourceIsGdiWhereDesktopDuplicationCannotStart) {
  {
    FakeFFmpeg ff(L"probe:h264_nvenc|");
    EXPECT_EQ(DetectScreenSource(), "gdigrab");
  }
  FakeFFmpeg none(L"", false);
  EXPECT_EQ(DetectScreenSource(), "");
}

TEST(CaptureWindows, DetectEncoderWithoutFFmpegIsX264AtOnce) {
  FakeFFmpeg ff(L"", false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DetectEncoder("auto"), "x264");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(CaptureWindows, StreamReportsExitStatusAndStandardError) {
  FakeFFmpeg ff(L"fail");
  int units = 0;
  Error err = Stream(Context::Background(), 30, "8M", "NVENC", [&](AccessUnit) { units++; });
  EXPECT_EQ(err.Text(), "ffmpeg terminato (exit status 1): Unknown encoder 'h264_nvenc'\r\n");
  EXPECT_EQ(units, 0);
}

TEST(CaptureWindows, StreamDeliversUnitsAndEndsOnCancel) {
  {
    FakeFFmpeg ff(L"stream");
    std::vector<AccessUnit> units;
    Error err = Stream(Context::Background(), 60, "8M", "x264",
                       [&](AccessUnit u) { units.push_back(std::move(u)); });
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].Data, (std::vector<std::uint8_t>{0, 0, 1, 0x41, 0x88, 0x11, 0x22}));
  }
  {
    FakeFFmpeg ff(L"hang");
    auto ctx = Context::WithCancel(Context::Background());
    Error err;
    std::thread t([&] { err = Stream(ctx, 30, "8M", "x264", [](AccessUnit) {}); });
    // The fake notes its encoder as it starts, then hangs.
    EXPECT_TRUE(tessaran::testtime::WaitUntil([&] { return ff.Calls() == "libx264\n"; }, 20s));
    ctx->Cancel();
    t.join();
    EXPECT_FALSE(err) << err.Text();
  }
  {
    FakeFFmpeg ff(L"", false);
    Error err = Stream(Context::Background(), 30, "8M", "X264", [](AccessUnit) {});
    EXPECT_EQ(err.Text(),
              "avvio ffmpeg (X264): exec: \"ffmpeg\": executable file not found in %PATH%");
  }
}

// Each picture goes to the sink on the write that ends it: the fake writes the second picture
// only once the sink has the first; a picture in two writes comes out whole after the second.
TEST(CaptureWindows, StreamHandsAPictureOverOnTheWriteThatEndsIt) {
  FakeFFmpeg ff(L"pictures");
  fs::path go = fs::temp_directory_path() /
                ("tessaran-go-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  fs::remove(go);
  setEnv(L"FAKE_FFMPEG_GO", go.wstring());
  std::vector<AccessUnit> units;
  Error err = Stream(Context::Background(), 60, "8M", "x264", [&](AccessUnit u) {
    if (units.empty()) std::ofstream(go) << "go";
    units.push_back(std::move(u));
  });
  setEnv(L"FAKE_FFMPEG_GO", L"");
  fs::remove(go);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ff.Calls().find("timeout"), std::string::npos) << "the first picture waited";
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].IsKeyFrame);
  EXPECT_EQ(units[0].Data.size(), 16u + 7u);
  EXPECT_EQ(units[1].Data, (std::vector<std::uint8_t>{0, 0, 1, 0x41, 0x9a, 0x02, 0x03}));
  ASSERT_EQ(units[2].Data.size(), 40000u - 6u);
  EXPECT_EQ(units[2].Data.back(), 0x55);
}
