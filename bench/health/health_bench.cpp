// The cost of one health report: Collect must stay well under 1 ms on the host.
#include <benchmark/benchmark.h>

#include "health.h"

namespace {

void BM_Collect(benchmark::State& state) {
  auto c = tessaran::health::NewCollector();
  for (auto _ : state) benchmark::DoNotOptimize(c->Collect());
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

void BM_CollectAndEncode(benchmark::State& state) {
  auto c = tessaran::health::NewCollector();
  for (auto _ : state) benchmark::DoNotOptimize(tessaran::health::Encode(c->Collect()));
}
BENCHMARK(BM_CollectAndEncode)->Unit(benchmark::kMicrosecond);

void BM_NewCollector(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessaran::health::NewCollector());
}
BENCHMARK(BM_NewCollector)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
