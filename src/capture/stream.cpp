// One capture run: the FFmpeg child, the reading of its output and the delivery of access units.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

// FFmpeg writes its output in pieces of this size (its I/O buffer) and flushes each picture
// with one write, so a write shorter than this ends a picture.
constexpr std::size_t kFFmpegWriteSize = 32768;
constexpr auto kMinGap = std::chrono::milliseconds(4);
constexpr auto kMaxGap = std::chrono::milliseconds(120);

// With TESSARAN_LATENCY_TRACE set, the time from FFmpeg's write that ends a picture to the
// host's read of it, summed up in one log line per kTraceBatch pictures.
constexpr std::size_t kTraceBatch = 300;

class ReadTrace {
 public:
  void Add(std::chrono::system_clock::duration d) {
    micros_.push_back(std::chrono::duration<double, std::micro>(d).count());
    if (micros_.size() < kTraceBatch) return;
    std::sort(micros_.begin(), micros_.end());
    log::Printf(
        "[latency] scrittura di ffmpeg -> lettura ({} immagini): mediana {:.0f} us, "
        "p95 {:.0f} us, max {:.0f} us",
        micros_.size(), micros_[micros_.size() / 2], micros_[micros_.size() * 95 / 100],
        micros_.back());
    micros_.clear();
  }

 private:
  std::vector<double> micros_;
};

}  // namespace

Error Stream(const ContextPtr& ctx, int fps, const std::string& bitrate, const std::string& encoder,
             const Sink& sink, int height, bool standby) {
  Child child(ctx, BuildCaptureArgs({fps, bitrate, encoder, height}), true);
  if (Error err = child.MakePipe(standby)) return err.Wrap("stdout pipe");
  if (Error err = child.Start()) return err.Wrap(fmt::format("avvio ffmpeg ({})", encoder));
  if (standby) {
    log::Printf("[capture] Avviato codificatore di riserva ({}, {} fps, {}{})", encoder, fps,
                bitrate, height > 0 ? fmt::format(", {}p", height) : "");
  } else if (height > 0) {
    log::Printf("[capture] Avviata cattura GPU ({}, {} fps, {}, {}p)", encoder, fps, bitrate,
                height);
  } else {
    log::Printf("[capture] Avviata cattura GPU ({}, {} fps, {})", encoder, fps, bitrate);
  }

  const std::chrono::nanoseconds nominal(std::chrono::nanoseconds(std::chrono::seconds(1)).count() /
                                         (fps > 0 ? fps : 1));
  auto last = std::chrono::steady_clock::now();

  // The reading runs on the calling thread: Stream blocks for the whole capture anyway.
  const bool trace = std::getenv("TESSARAN_LATENCY_TRACE") != nullptr;
  ReadTrace readTrace;
  if (trace) child.TraceWriteTimes();
  NALSplitter splitter;
  std::vector<std::uint8_t> buf(Child::kReadSize);
  std::size_t writeBytes = 0;  // of the child's write being read
  Error readErr;
  for (;;) {
    bool writeEnd = false;
    std::ptrdiff_t n = child.Read(buf.data(), buf.size(), writeEnd, readErr);
    if (n <= 0) break;
    writeBytes += static_cast<std::size_t>(n);
    const bool endsPicture = writeEnd && writeBytes < kFFmpegWriteSize;
    if (writeEnd) writeBytes = 0;
    auto units = splitter.Feed({buf.data(), static_cast<std::size_t>(n)}, nominal, endsPicture);
    if (trace && endsPicture && !units.empty() &&
        child.LastWriteTime() != std::chrono::system_clock::time_point{}) {
      readTrace.Add(std::chrono::system_clock::now() - child.LastWriteTime());
    }
    for (AccessUnit& unit : units) {
      auto now = std::chrono::steady_clock::now();
      auto gap = now - last;
      last = now;
      if (gap < kMinGap) {
        unit.Duration = nominal;
      } else if (gap > kMaxGap) {
        unit.Duration = kMaxGap;
      } else {
        unit.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(gap);
      }
      sink(std::move(unit));
    }
  }
  if (readErr && !ctx->Done()) log::Printf("[capture] Lettura interrotta: {}", readErr.Text());

  Error exit = child.Wait();
  if (ctx->Done() || !exit) return {};
  return Error(fmt::format("ffmpeg terminato ({}): {}", exit.Text(), child.Stderr()));
}

}  // namespace tessaran::capture
