// One capture run: the FFmpeg child, the reading of its output and the delivery of access units.
#include <chrono>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

// FFmpeg writes its output in pieces of this size (its I/O buffer) and flushes each picture
// with one write, so a write shorter than this ends a picture.
constexpr std::size_t kFFmpegWriteSize = 32768;
constexpr auto kMinGap = std::chrono::milliseconds(4);
constexpr auto kMaxGap = std::chrono::milliseconds(120);

}  // namespace

Error Stream(const ContextPtr& ctx, int fps, const std::string& bitrate, const std::string& encoder,
             const Sink& sink) {
  Child child(ctx, BuildFFmpegArgs(fps, bitrate, encoder), true);
  if (Error err = child.MakePipe()) return err.Wrap("stdout pipe");
  if (Error err = child.Start()) return err.Wrap(fmt::format("avvio ffmpeg ({})", encoder));
  log::Printf("[capture] Avviata cattura GPU ({}, {} fps, {})", encoder, fps, bitrate);

  const std::chrono::nanoseconds nominal(std::chrono::nanoseconds(std::chrono::seconds(1)).count() /
                                         (fps > 0 ? fps : 1));
  auto last = std::chrono::steady_clock::now();

  // The reading runs on the calling thread: Stream blocks for the whole capture anyway.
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
    for (AccessUnit& unit :
         splitter.Feed({buf.data(), static_cast<std::size_t>(n)}, nominal, endsPicture)) {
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
