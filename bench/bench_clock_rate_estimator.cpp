// links: kel_common
// Cost of ClockRateEstimator::add_point per point for a stream of 32-frame packets at 48 kHz with
// arrival jitter (windows of 1000, then 8000 points complete along the way), alone and together with
// the two medians the stagebox rate tracker takes after every packet (all ratios and the mature
// ones). Reports ns_per_point and the heap allocations made inside the timed loop (allocs_in_loop,
// must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/audio/clock_rate_estimator.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using Clock = std::chrono::steady_clock;
using kel::driver::ClockRateEstimator;
using kel::driver::RateSummary;

// Increments of remote and local time for 4096 packets, cycled: remote advances by exactly 32
// frames, local by the same at +100 ppm with up to +-100 us of jitter around the ideal arrival.
struct PacketSteps {
  static constexpr size_t kCount = 4096;
  uint64_t remote[kCount];
  uint64_t local[kCount];
  PacketSteps() {
    uint64_t lcg = 42;
    int64_t previous_jitter = 0;
    for (size_t i = 0; i < kCount; ++i) {
      lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
      const int64_t jitter = int64_t(lcg >> 40) % 200'001 - 100'000;
      remote[i] = 666'667;
      local[i] = uint64_t(666'600 + jitter - previous_jitter);
      previous_jitter = jitter;
    }
  }
};

void run_estimator(benchmark::State& state, bool with_summaries) {
  static const PacketSteps steps;
  ClockRateEstimator e;
  uint64_t remote = 1'000'000'000, local = 5'000'000'000'000ull;
  uint64_t points = 0;
  size_t k = 0;
  double sink = 0.0;
  t_allocations = 0;
  t_counting = true;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    remote += steps.remote[k];
    local += steps.local[k];
    k = (k + 1) % PacketSteps::kCount;
    e.add_point(remote, local);
    if (with_summaries && e.estimate_count() >= 2) {
      const RateSummary all = e.summary();
      RateSummary mature;
      if (e.mature_summary(mature) && mature.usable) sink += mature.median_ppb;
      sink += all.median_ppb;
    }
    ++points;
  }
  const auto t1 = Clock::now();
  t_counting = false;
  benchmark::DoNotOptimize(sink);
  const uint64_t allocations = t_allocations;
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  state.SetItemsProcessed(int64_t(points));
  state.counters["ns_per_point"] = benchmark::Counter(points ? ns / double(points) : 0.0);
  state.counters["ratios_stored"] = benchmark::Counter(double(e.estimate_count()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
  if (allocations != 0) state.SkipWithError("the estimator allocated in the timed loop");
}

void BM_ClockRateEstimatorAddPoint(benchmark::State& state) { run_estimator(state, false); }
BENCHMARK(BM_ClockRateEstimatorAddPoint);

void BM_ClockRateEstimatorAddPointWithTrackerMedians(benchmark::State& state) { run_estimator(state, true); }
BENCHMARK(BM_ClockRateEstimatorAddPointWithTrackerMedians);

}  // namespace

BENCHMARK_MAIN();
