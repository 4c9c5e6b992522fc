// One capture run: the FFmpeg child, the reading thread and the delivery of access units.
#include <chrono>
#include <thread>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

constexpr std::size_t kReadSize = 32768;
constexpr auto kMinGap = std::chrono::milliseconds(4);
constexpr auto kMaxGap = std::chrono::milliseconds(120);

}  // namespace

Error Stream(const ContextPtr& ctx, int fps, const std::string& bitrate, const std::string& encoder,
             const Sink& sink) {
  Child child(ctx, BuildFFmpegArgs(fps, bitrate, encoder), true);
  if (Error err = child.MakePipe()) return err.Wrap("stdout pipe");
  if (Error err = child.Start()) return err.Wrap(fmt::format("avvio ffmpeg ({})", encoder));
  log::Printf("[capture] Avviata cattura {} ({}, {} fps, {})",
              softwareEncoder(encoder) ? "con codifica software" : "GPU", encoder, fps, bitrate);

  const std::chrono::nanoseconds nominal(std::chrono::nanoseconds(std::chrono::seconds(1)).count() /
                                         (fps > 0 ? fps : 1));
  auto last = std::chrono::steady_clock::now();

  std::thread reader([&] {
    NALSplitter splitter;
    std::vector<std::uint8_t> buf(kReadSize);
    Error readErr;
    for (;;) {
      std::ptrdiff_t n = child.Read(buf.data(), buf.size(), readErr);
      if (n <= 0) break;
      for (AccessUnit& unit : splitter.Feed({buf.data(), static_cast<std::size_t>(n)}, nominal)) {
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
  });
  reader.join();

  Error exit = child.Wait();
  if (ctx->Done() || !exit) return {};
  return Error(fmt::format("ffmpeg terminato ({}): {}", exit.Text(), child.Stderr()));
}

}  // namespace tessaran::capture
