// Stream with fake `ffmpeg` programs and with the real FFmpeg capturing a private Xvfb.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture.h"
#include "test_time.h"
#include "test_util.h"

using namespace tessaran;
using namespace tessaran::capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects units and log lines of one Stream call.
struct Capture {
  std::vector<AccessUnit> units;
  std::vector<std::string> lines;
  Error err;
  std::thread::id sinkThread;

  Capture() {
    log::SetTestSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~Capture() { log::SetTestSink({}); }

  void Go(const ContextPtr& ctx, int fps, const std::string& bitrate, const std::string& enc) {
    err = Stream(ctx, fps, bitrate, enc, [this](AccessUnit u) {
      sinkThread = std::this_thread::get_id();
      std::lock_guard lock(mu);
      units.push_back(std::move(u));
    });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return units.size();
  }
  std::mutex mu;
};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("\\{:03o}", c);
  return out;
}

}  // namespace

TEST(Stream, ChildEndingOnItsOwnReportsStatusAndStandardError) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the error text, empty for none
  };
  const std::vector<Case> cases = {
      {"exit 1 with an error message",
       "echo \"Unknown encoder 'h264_foo'\" >&2; echo second line >&2; exit 1",
       "ffmpeg terminato (exit status 1): Unknown encoder 'h264_foo'\nsecond line\n"},
      {"exit 0", "echo warning >&2; exit 0", ""},
      {"killed by a signal", "kill -9 $$", "ffmpeg terminato (signal: killed): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captest::FakeFFmpeg ff(c.script);
    Capture r;
    r.Go(Context::Background(), 30, "", "NVENC");
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_TRUE(r.units.empty());
    ASSERT_EQ(r.lines.size(), 1u);  // the start line only; no read error for a plain end
    EXPECT_NE(r.lines[0].find(" [capture] Avviata cattura GPU (NVENC, 30 fps, )\n"),
              std::string::npos)
        << r.lines[0];
    EXPECT_TRUE(captest::ChildrenNamed("ffmpeg").empty());
  }
}

TEST(Stream, TheStartLineNamesTheEncoderAsPassed) {
  captest::FakeFFmpeg ff("exit 0");
  for (const char* encoder : {"NVENC", "x264", "other"}) {
    Capture r;
    r.Go(Context::Background(), 30, "8M", encoder);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(
        r.lines[0].find(fmt::format(" [capture] Avviata cattura GPU ({}, 30 fps, 8M)\n", encoder)),
        std::string::npos)
        << r.lines[0];
  }
}

TEST(Stream, StandardErrorKeepsItsLast64KiB) {
  captest::FakeFFmpeg ff(
      "/usr/bin/yes 0123456789abcdef | /usr/bin/head -c 300000 >&2; echo END >&2; exit 3");
  Capture r;
  r.Go(Context::Background(), 30, "8M", "x264");
  const std::string prefix = "ffmpeg terminato (exit status 3): ";
  ASSERT_EQ(r.err.Text().substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.err.Text().size(), prefix.size() + 64 * 1024);
  EXPECT_EQ(r.err.Text().substr(r.err.Text().size() - 4), "END\n");
}

TEST(Stream, StartFailuresAreReportedWithoutALogLine) {
  {
    captest::FakeFFmpeg none("");
    Capture r;
    r.Go(Context::Background(), 30, "8M", "X264");
    EXPECT_EQ(r.err.Text(),
              "avvio ffmpeg (X264): exec: \"ffmpeg\": executable file not found in $PATH");
    EXPECT_TRUE(r.lines.empty());
  }
  {
    captest::FakeFFmpeg ff("exit 0");
    auto ctx = Context::WithCancel(Context::Background());
    ctx->Cancel();
    Capture r;
    r.Go(ctx, 30, "8M", "x264");
    EXPECT_EQ(r.err.Text(), "avvio ffmpeg (x264): context canceled");
    EXPECT_TRUE(r.err.Is(ErrorKind::Canceled));
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(Stream, ASilentChildRunsUntilCancelledThenEndsWithoutError) {
  // The fake leaves a process of its own behind too; both go when the capture is cancelled.
  captest::FakeFFmpeg ff(
      "/bin/sleep 60 & echo $! > \"$(/usr/bin/dirname \"$0\")/bg.pid\"\n"
      "exec /bin/sleep 60");
  auto ctx = Context::WithCancel(Context::Background());
  Capture r;
  std::thread t([&] { r.Go(ctx, 60, "8M", "x264"); });
  // The fake has written the pid file and become "sleep" itself.
  EXPECT_TRUE(tessaran::testtime::WaitUntil(
      [&] { return captest::ChildrenNamed("sleep").size() == 1; }, 20s));
  int background = std::stoi(captest::ReadFile(ff.Dir() / "bg.pid"));
  EXPECT_EQ(::kill(background, 0), 0);
  ctx->Cancel();
  t.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.units.empty());
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(captest::ChildrenNamed("sleep").empty());
  // Orphaned, it is dead once killed (a zombie until init reaps it).
  auto dead = [&] {
    std::string stat = captest::ReadFile("/proc/" + std::to_string(background) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  };
  EXPECT_TRUE(tessaran::testtime::WaitUntil(dead, 10s));
}

TEST(Stream, UnitsOfOneReadGetTheNominalDurationOnTheCallingThread) {
  // Three pictures in one write: the second and third arrive less than 4 ms after the first.
  std::string aud = std::string("\0\0\0\1\x09\xf0", 6);
  std::string slice = std::string("\0\0\1\x41\x88\x11\x22", 7);
  std::string data = aud + slice + aud + slice + aud + slice + aud + std::string("\0\0\1", 3);
  captest::FakeFFmpeg ff("printf '" + hex(data) + "'; exit 0");
  Capture r;
  r.Go(Context::Background(), 60, "8M", "x264");
  EXPECT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.units.size(), 3u);
  EXPECT_EQ(r.sinkThread, std::this_thread::get_id());
  for (const auto& u : r.units) {
    EXPECT_EQ(u.Data, std::vector<std::uint8_t>(slice.begin(), slice.end()));
    EXPECT_GT(u.Duration, 0ns);
    EXPECT_LE(u.Duration, 120ms);
  }
  EXPECT_EQ(r.units[1].Duration, 16'666'666ns);
  EXPECT_EQ(r.units[2].Duration, 16'666'666ns);
}

// A picture goes to the sink on the write that ends it: the fake writes a second picture only
// once the sink has the first, and the second needs no following bytes either.
TEST(Stream, APictureIsHandedOverOnTheWriteThatEndsIt) {
  std::string aud = std::string("\0\0\0\1\x09\xf0", 6);
  std::string sps = std::string("\0\0\0\1\x67\x42\xc0\x1f", 8);
  std::string pps = std::string("\0\0\0\1\x68\xce\x3c\x80", 8);
  std::string idr = std::string("\0\0\1\x65\x88\x84\x21", 7);
  std::string p = std::string("\0\0\1\x41\x9a\x02\x03", 7);
  captest::FakeFFmpeg ff(
      "dir=$(cd \"${0%/*}\" && pwd)\n"
      "printf '" +
      hex(aud + sps + pps + idr) +
      "'\n"
      "i=0; while [ ! -e \"$dir/go\" ] && [ $i -lt 3000 ]; do\n"
      "  /bin/sleep 0.01; i=$((i+1)); done\n"
      "[ -e \"$dir/go\" ] || echo timeout > \"$dir/timeout\"\n"
      "printf '" +
      hex(aud + p) +
      "'\n"
      "exec /bin/sleep 60");
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<AccessUnit> units;
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&] {
    (void)Stream(ctx, 60, "8M", "x264", [&](AccessUnit u) {
      std::lock_guard lock(mu);
      if (units.empty()) std::ofstream(ff.Dir() / "go") << "go";
      units.push_back(std::move(u));
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, tessaran::testtime::Scaled(60s), [&] { return units.size() == 2; }));
  }
  ctx->Cancel();
  t.join();
  EXPECT_FALSE(fs::exists(ff.Dir() / "timeout")) << "the first picture waited for the second";
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].Data, bytes(sps + pps + idr));
  EXPECT_TRUE(units[0].IsKeyFrame);
  EXPECT_EQ(units[1].Data, bytes(p));
}

// The real FFmpeg grabbing a real X display with x264: one unit per picture, the first a key
// frame with SPS and PPS, at the capture rate; the units decode; cancelling leaves nothing.
TEST(Stream, RealFFmpegCapturesXvfb) {
  captest::Xvfb x;
  ASSERT_FALSE(x.Display().empty()) << x.Error();
  captest::EnvGuard display("DISPLAY", x.Display());
  auto ctx = Context::WithCancel(Context::Background());
  Capture r;
  std::thread t([&] { r.Go(ctx, 30, "2M", "x264"); });
  auto start = std::chrono::steady_clock::now();
  tessaran::testtime::WaitUntil([&] { return r.Count() >= 45; }, 20s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ctx->Cancel();
  t.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(captest::ChildrenNamed("ffmpeg").empty());
  ASSERT_GE(r.units.size(), 45u) << "in " << std::chrono::duration<double>(elapsed).count() << " s";

  const auto& first = r.units[0];
  ASSERT_TRUE(first.IsKeyFrame);
  ASSERT_GT(first.Data.size(), 5u);
  EXPECT_EQ(first.Data[4] & 0x1F, 7);  // SPS first, behind a four-byte start code

  // Durations are the measured gaps between pictures, within their bounds.
  for (const auto& u : r.units) {
    EXPECT_GT(u.Duration, 0ns);
    EXPECT_LE(u.Duration, 120ms);
  }

  // Written back to back, the units decode to exactly as many pictures.
  captest::TempDir dir;
  auto file = dir.Path() / "units.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& u : r.units) {
      out.write(reinterpret_cast<const char*>(u.Data.data()),
                static_cast<std::streamsize>(u.Data.size()));
    }
  }
  auto count = dir.Path() / "count.txt";
  ASSERT_TRUE(
      captest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=nb_read_frames -of csv=p=0 '" +
                   file.string() + "' > '" + count.string() + "'"));
  EXPECT_EQ(std::stoul(captest::ReadFile(count)), r.units.size());
}

// With a busy screen (pictures over FFmpeg's 32 KiB writes) and a sink that stalls now and
// then, so that writes pile up: every unit is one whole picture, exactly the unit the start
// code rules cut from the same bytes, and the units decode to as many pictures.
TEST(Stream, RealFFmpegUnitsStayWholeWithAStallingReader) {
  captest::Xvfb x("1280x720x24");
  ASSERT_FALSE(x.Display().empty()) << x.Error();
  captest::EnvGuard display("DISPLAY", x.Display());
  captest::TempDir dir;
  auto pidFile = dir.Path() / "xterm.pid";
  // Random text scrolling over the whole screen.
  ASSERT_TRUE(
      captest::Run("/usr/bin/xterm -geometry 200x60+0+0 -e /usr/bin/od -An -tx1 "
                   "/dev/urandom >/dev/null 2>&1 & echo $! > '" +
                   pidFile.string() + "'"));
  const int xterm = std::stoi(captest::ReadFile(pidFile));
  std::vector<std::string> lines;
  log::SetTestSink([&](std::string_view l) { lines.emplace_back(l); });

  auto ctx = Context::WithCancel(Context::Background());
  std::vector<AccessUnit> units;
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([&] {
    (void)Stream(ctx, 30, "20M", "x264", [&](AccessUnit u) {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        units.push_back(std::move(u));
        n = units.size();
        cv.notify_all();
      }
      if (n % 7 == 0) std::this_thread::sleep_for(50ms);  // a reader that falls behind
    });
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        cv.wait_for(lock, tessaran::testtime::Scaled(60s), [&] { return units.size() >= 90; }));
  }
  ctx->Cancel();
  t.join();
  ::kill(xterm, SIGTERM);
  log::SetTestSink({});
  ASSERT_GE(units.size(), 90u);
  // FFmpeg's writes ended its pictures every time: the rule was never contradicted.
  ASSERT_EQ(lines.size(), 1u) << lines.back();  // the start line

  std::vector<std::uint8_t> all;
  std::size_t big = 0;
  for (const auto& u : units) {
    all.insert(all.end(), u.Data.begin(), u.Data.end());
    if (u.Data.size() > 32768) big++;
  }
  EXPECT_GT(big, 0u) << "no picture took more than one write";
  NALSplitter startCodesOnly;
  auto again = startCodesOnly.Feed(all, 1ms);
  ASSERT_EQ(again.size(), units.size() - 1);  // the last waits for a start code after it
  for (std::size_t i = 0; i < again.size(); i++) {
    ASSERT_EQ(again[i].Data, units[i].Data) << "unit " << i;
    ASSERT_EQ(again[i].IsKeyFrame, units[i].IsKeyFrame) << "unit " << i;
  }

  auto file = dir.Path() / "units.h264";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
  auto count = dir.Path() / "count.txt";
  ASSERT_TRUE(
      captest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=nb_read_frames -of csv=p=0 '" +
                   file.string() + "' > '" + count.string() + "'"));
  EXPECT_EQ(std::stoul(captest::ReadFile(count)), units.size());
}
