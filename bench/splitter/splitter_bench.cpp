// The access-unit splitter on a recorded 1080p x264 stream (made at start with FFmpeg), fed in
// 32 KiB chunks as the capture reads it, next to a memchr scan of the same bytes; and a 1 MiB
// picture fed in 32 chunks against the same picture in one chunk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"

using tessaran::capture::AccessUnit;
using tessaran::capture::BuildFFmpegArgs;
using tessaran::capture::NALSplitter;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes g_stream;   // the recorded stream
Bytes g_picture;  // one access unit of about 1 MiB: SPS, PPS and 8 IDR slices
std::size_t g_bigIDR = 0;

std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

bool recordStream(const std::filesystem::path& file) {
  // testsrc2 with noise on top makes IDR pictures above 100 KB at 1080p; -threads 8 gives
  // x264's sliced threads 8 slices per picture whatever the machine. A key frame every second
  // (in place of every 5) puts ten IDR pictures into the ten seconds.
  auto args = BuildFFmpegArgs(60, "20M", "x264");
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
      "-i testsrc2=s=1920x1080:r=60,noise=alls=12:allf=t -frames:v 600 -threads 8";
  bool encoder = false;
  for (const auto& a : args) {
    if (a == "-pix_fmt") encoder = true;
    if (encoder)
      cmd += " " + shellQuote(a == "expr:gte(t,n_forced*5)" ? "expr:gte(t,n_forced*1)" : a);
  }
  cmd += " > " + shellQuote(file.string());
  return std::system(cmd.c_str()) == 0;
}

// A synthetic picture of `size` bytes: SPS, PPS, 8 IDR slices of random bytes with no zeros.
Bytes makePicture(std::size_t size) {
  Bytes p = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  std::uint32_t x = 12345;
  for (int s = 0; s < 8; s++) {
    Bytes slice = {0, 0, 1, 0x65, static_cast<std::uint8_t>(s == 0 ? 0x88 : 0x40)};
    while (slice.size() < size / 8) {
      x = x * 1664525u + 1013904223u;
      slice.push_back(static_cast<std::uint8_t>((x >> 24) | 1));
    }
    p.insert(p.end(), slice.begin(), slice.end());
  }
  return p;
}

void BM_Splitter32KiB(benchmark::State& state) {
  std::size_t units = 0;
  for (auto _ : state) {
    NALSplitter s;
    for (std::size_t i = 0; i < g_stream.size(); i += 32768) {
      std::size_t n = std::min<std::size_t>(32768, g_stream.size() - i);
      auto out = s.Feed({g_stream.data() + i, n}, 16ms);
      units += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_stream.size()));
  state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}

// The floor of any start-code search: memchr over the same bytes for every zero byte.
void BM_MemchrZeros(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t zeros = 0;
    const std::uint8_t* p = g_stream.data();
    const std::uint8_t* end = p + g_stream.size();
    while (p < end) {
      auto z =
          static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
      if (z == nullptr) break;
      zeros++;
      p = z + 1;
    }
    benchmark::DoNotOptimize(zeros);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_stream.size()));
}

// Feeds the picture (then a delimiter that completes it) in `chunks` pieces.
void BM_PictureInChunks(benchmark::State& state) {
  const std::size_t chunks = static_cast<std::size_t>(state.range(0));
  Bytes next = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1};
  NALSplitter s;
  for (auto _ : state) {
    std::size_t step = (g_picture.size() + chunks - 1) / chunks;
    for (std::size_t i = 0; i < g_picture.size(); i += step) {
      std::size_t n = std::min(step, g_picture.size() - i);
      benchmark::DoNotOptimize(s.Feed({g_picture.data() + i, n}, 16ms));
    }
    auto out = s.Feed(next, 16ms);
    if (out.size() != 1) state.SkipWithError("expected one unit per picture");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_picture.size()));
}

BENCHMARK(BM_Splitter32KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureInChunks)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

// Collects the results to print the ratios the targets are stated in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      double perIter = r.GetAdjustedRealTime();
      std::string name = r.benchmark_name();
      auto bps = r.counters.find("bytes_per_second");
      if (bps != r.counters.end()) rate[name] = bps->second.value;
      time[name] = perIter;
    }
  }
  std::map<std::string, double> rate, time;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tessaran-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);
  bool ok = recordStream(dir / "stream.h264");
  if (ok) {
    std::ifstream in(dir / "stream.h264", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    g_stream.assign(s.begin(), s.end());
  }
  std::filesystem::remove_all(dir);
  if (!ok || g_stream.empty()) {
    std::cerr << "could not record the stream with ffmpeg\n";
    return 1;
  }
  {
    NALSplitter s;
    auto units = s.Feed(g_stream, 16ms);
    std::size_t idr = 0, bigIDR = 0, smallIDR = SIZE_MAX;
    for (const AccessUnit& u : units) {
      if (u.IsKeyFrame) {
        idr++;
        g_bigIDR = std::max(g_bigIDR, u.Data.size());
        smallIDR = std::min(smallIDR, u.Data.size());
        if (u.Data.size() > 100000) bigIDR++;
      }
    }
    std::cout << "stream: " << g_stream.size() << " bytes, " << units.size() << " units, " << idr
              << " IDR pictures of " << smallIDR << " to " << g_bigIDR << " bytes (" << bigIDR
              << " over 100 KB)\n";
  }
  g_picture = makePicture(1 << 20);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto split = reporter.rate.find("BM_Splitter32KiB");
  auto scan = reporter.rate.find("BM_MemchrZeros");
  if (split != reporter.rate.end() && scan != reporter.rate.end()) {
    std::printf("splitter %.0f MB/s, memchr %.0f MB/s: ratio to memchr %.2f (target >= 0.50)\n",
                split->second / 1e6, scan->second / 1e6, split->second / scan->second);
  }
  auto one = reporter.time.find("BM_PictureInChunks/1");
  auto many = reporter.time.find("BM_PictureInChunks/32");
  if (one != reporter.time.end() && many != reporter.time.end()) {
    std::printf("1 MiB picture: 32 chunks cost %.2f times one chunk (target <= 1.50)\n",
                many->second / one->second);
  }
  return 0;
}
