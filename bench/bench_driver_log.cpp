// links: kel_driver_core
// Cost of one DriverLog::logf call as seen by the calling thread, with one and with eight producer
// threads: p50 and p99 per call (each per-thread figure averaged over the threads) and the heap
// allocations made inside logf (must be 0). "RingKeptDrained" measures the path that stores an
// entry (the producers drain the ring between their timed calls); "FloodedWithWriterThread" is the
// product's setup (50 ms writer thread) under a flood, where most calls take the drop path.
// TimerOverhead is the cost of the two clock reads around each timed call, for comparison.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/core/driver_log.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using kel::driver::DriverLog;
using Clock = std::chrono::steady_clock;

// A DriverLog writing to a file in a fresh temporary folder, removed at teardown.
struct BenchLog {
  std::string dir;
  std::string path;
  std::unique_ptr<DriverLog> log;
};
BenchLog* g_bench = nullptr;

void make_bench_log(bool start_writer) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-log-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_bench = new BenchLog;
  g_bench->dir = tmpl;
  g_bench->path = tmpl + "/bench.log";
  DriverLog::Options options;
  options.path = g_bench->path;
  options.start_writer = start_writer;
  g_bench->log = std::make_unique<DriverLog>(options);
}

void setup_drained(const benchmark::State&) { make_bench_log(false); }
void setup_with_writer(const benchmark::State&) { make_bench_log(true); }

void teardown(const benchmark::State&) {
  g_bench->log.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_bench->dir, ec);
  delete g_bench;
  g_bench = nullptr;
}

constexpr size_t kSampleSlots = size_t(1) << 20;

// Per-thread call times; the percentiles are taken over the last kSampleSlots calls.
class Samples {
 public:
  Samples() : ns_(kSampleSlots) {}
  void add(uint64_t ns) { ns_[count_++ & (kSampleSlots - 1)] = uint32_t(std::min<uint64_t>(ns, UINT32_MAX)); }
  double percentile(double q) {
    const size_t n = std::min<size_t>(count_, kSampleSlots);
    if (n == 0) return 0;
    const size_t k = std::min(n - 1, size_t(q * double(n)));
    std::nth_element(ns_.begin(), ns_.begin() + std::ptrdiff_t(k), ns_.begin() + std::ptrdiff_t(n));
    return double(ns_[k]);
  }

 private:
  std::vector<uint32_t> ns_;
  uint64_t count_ = 0;
};

void report(benchmark::State& state, Samples& samples, uint64_t allocations) {
  state.counters["p50_ns"] = benchmark::Counter(samples.percentile(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(samples.percentile(0.99), benchmark::Counter::kAvgThreads);
  state.counters["allocs_in_logf"] = benchmark::Counter(double(allocations));
}

// Times each logf call; every drain_every calls (0: never) the thread drains the ring untimed and
// empties the file so it stays small.
void run_logf(benchmark::State& state, uint64_t drain_every) {
  DriverLog& log = *g_bench->log;
  Samples samples;
  const int thread = state.thread_index();
  uint64_t allocations = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    t_counting = true;
    const uint64_t before = t_allocations;
    const auto t0 = Clock::now();
    log.logf("IO[%llu] WriteMix: OK (%u frames, %u ch) thread=%d peak=%.4f", static_cast<unsigned long long>(n), 64u,
             8u, thread, 0.25 + double(n % 100) / 1000.0);
    const auto t1 = Clock::now();
    allocations += t_allocations - before;
    t_counting = false;
    samples.add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    ++n;
    if (drain_every != 0 && n % drain_every == 0) {
      log.drain();
      if (truncate(g_bench->path.c_str(), 0) != 0) state.SkipWithError("cannot empty the bench log");
    }
  }
  report(state, samples, allocations);
}

void BM_DriverLogLogf_RingKeptDrained(benchmark::State& state) {
  state.SetLabel("store path: ring drained between timed calls");
  run_logf(state, 256);
}
BENCHMARK(BM_DriverLogLogf_RingKeptDrained)
    ->Setup(setup_drained)
    ->Teardown(teardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_DriverLogLogf_FloodedWithWriterThread(benchmark::State& state) {
  state.SetLabel("50 ms writer thread, flooded: mostly the drop path");
  run_logf(state, 0);
}
BENCHMARK(BM_DriverLogLogf_FloodedWithWriterThread)
    ->Setup(setup_with_writer)
    ->Teardown(teardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_TimerOverhead(benchmark::State& state) {
  Samples samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    samples.add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  report(state, samples, 0);
}
BENCHMARK(BM_TimerOverhead);

}  // namespace

BENCHMARK_MAIN();
