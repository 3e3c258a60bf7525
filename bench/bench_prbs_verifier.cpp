// links: kel_bridge
// Throughput of the test-signal verifier's sample check against the load of two 96 kHz streams
// (192,000 samples per second): a locked stream, and a stream that slips every 20,000 samples and
// so loses the lock and realigns through the reference lookup. Reports ns_per_sample, the multiple
// of real time the check reaches at 2 x 96k samples/s (x_realtime_2x96k) and the heap allocations
// made inside the timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/test_signal/prbs_generator.h"
#include "common/test_signal/prbs_verifier.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using Clock = std::chrono::steady_clock;
using kel::driver::PrbsGenerator;
using kel::driver::PrbsVerifier;

constexpr uint32_t kSeed = 0x12345678u;
constexpr uint32_t kLength = 48000;
constexpr double kSamplesPerSecond = 2.0 * 96000.0;

// The stream the verifier receives: the reference, read from a running index that jumps by `slip`
// samples every `slip_every` samples (0: never).
std::vector<float> make_stream(size_t count, uint32_t slip_every, uint32_t slip) {
  std::vector<float> ref(kLength);
  PrbsGenerator gen(kSeed, kLength);
  gen.generate(ref.data(), kLength);
  std::vector<float> stream(count);
  uint64_t index = 0;
  for (size_t i = 0; i < count; ++i) {
    if (slip_every && i > 0 && i % slip_every == 0) index += slip;
    stream[i] = ref[index % kLength];
    ++index;
  }
  return stream;
}

void run_check(benchmark::State& state, uint32_t slip_every) {
  constexpr size_t kStream = size_t(kLength) * 20;  // whole periods, so wrapping round adds no slip
  const std::vector<float> stream = make_stream(kStream, slip_every, 37);
  PrbsVerifier verifier(false);
  if (!verifier.build_reference(kSeed, kLength)) {
    state.SkipWithError("reference could not be built");
    return;
  }
  size_t k = 0;
  uint64_t samples = 0;
  t_allocations = 0;
  t_counting = true;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      verifier.check_sample(stream[k]);
      if (++k == kStream) k = 0;
    }
    samples += 256;
  }
  const auto t1 = Clock::now();
  t_counting = false;
  const uint64_t allocations = t_allocations;
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  const double ns_per_sample = samples ? ns / double(samples) : 0.0;
  state.SetItemsProcessed(int64_t(samples));
  state.counters["ns_per_sample"] = benchmark::Counter(ns_per_sample);
  state.counters["x_realtime_2x96k"] = benchmark::Counter(ns_per_sample > 0 ? 1e9 / ns_per_sample / kSamplesPerSecond : 0.0);
  state.counters["relocks"] = benchmark::Counter(double(verifier.relocks()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
  if (allocations != 0) state.SkipWithError("the verifier allocated in the timed loop");
  if (verifier.locks() == 0) state.SkipWithError("the verifier never locked");
}

void BM_PrbsVerifierCheckLocked(benchmark::State& state) { run_check(state, 0); }
BENCHMARK(BM_PrbsVerifierCheckLocked);

void BM_PrbsVerifierCheckWithSlips(benchmark::State& state) { run_check(state, 20000); }
BENCHMARK(BM_PrbsVerifierCheckWithSlips);

}  // namespace

BENCHMARK_MAIN();
