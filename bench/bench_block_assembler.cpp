// links: kel_common
// Cost of BlockAssembler::push_slice per slice for blocks of 80 channels in slices of 4 with 64
// frames (20 datagrams of 1056 bytes per block, as the bridge and the stagebox playout receive them):
// frame-major and channel-major slices, whole blocks and blocks that lose one slice each (so every
// block goes out through the incomplete-flush path). Each block's pushes are timed together and the
// median block stands for the cost (another process taking the core mid-block does not count).
// Reports ns_per_slice, the same run's memcpy of every slice's bytes to its place in a block buffer
// timed the same way (memcpy_ns_per_slice), the ratio of the two (vs_memcpy), and the heap
// allocations made inside the timed loop (allocs_in_loop, must be 0). rows_only_ns_per_slice is the
// floor under the assembler: the same slices written straight to their columns of a block (64 rows
// of 16 bytes each for frame-major slices, the transpose for channel-major ones) with no bookkeeping,
// and rows_only_vs_memcpy its ratio to the memcpy. whole_rows_ns_per_slice (whole_rows_vs_memcpy) is
// the floor of a block written frame by frame, each frame's 320-byte row from all 20 slices at once,
// as the assembler writes a block whose payloads it holds (the Held form: the caller keeps every
// payload readable, as a receive batch does). joined_rows_ns_per_slice (joined_rows_vs_memcpy) is the
// same floor with two slices' pieces of a row joined into one 32-byte store, as the Held form writes
// them (built, like the assembler's kernel, for AVX2 where the processor has it). The Guarded forms
// run the assembler with its sample guard on (every sample checked for NaN, infinities and the +-4
// limit in the pass that copies it) and report beside it check_then_push_ns_per_slice: the same
// pushes unguarded, each after a separate check pass over the payload (network_samples_in_range), as
// a receiver that guards each datagram before the push pays; guard_vs_check_then_push is the ratio.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_manual_time.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/audio/block_assembler.h"
#include "common/audio/network_sample_guard.h"
#include "common/audio/sample_transpose.h"
#include "common/audio/sample_transpose_kernels.h"
#include "common/audio/vector_clones.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using kel::bench::CallTimes;
using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;
using kel::driver::BlockAssembler;
using kel::driver::BlockPushKind;

constexpr uint16_t kChannels = 80;
constexpr uint16_t kWidth = 4;
constexpr uint16_t kFrames = 64;
constexpr unsigned kSlices = kChannels / kWidth;

// The memcpy reference: each slice's bytes copied once to the slice's place in a block-sized buffer,
// block by block, timed the same way as the assembler; the median ns per slice.
double memcpy_ns_per_slice(const std::vector<std::vector<float>>& payloads, int64_t overhead) {
  std::vector<float> block(size_t(kChannels) * kFrames);
  const size_t bytes = payloads[0].size() * sizeof(float);
  CallTimes times;
  for (int b = 0; b < 20000; ++b) {
    const auto t0 = Clock::now();
    for (unsigned s = 0; s < kSlices; ++s)
      std::memcpy(block.data() + size_t(s) * payloads[s].size(), payloads[s].data(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
  }
  benchmark::DoNotOptimize(block.data());
  return times.median() / kSlices;
}

// The floor of the assembler's own copy: each slice's rows (frame-major) or columns (channel-major)
// written straight to their place in a frame-major block, with nothing else, timed the same way as
// the assembler; the median ns per slice.
double rows_ns_per_slice(const std::vector<std::vector<float>>& payloads, bool frame_major, const unsigned* order,
                         int64_t overhead) {
  std::unique_ptr<float[]> block(new float[size_t(kChannels) * kFrames]());
  CallTimes times;
  for (int b = 0; b < 20000; ++b) {
    const auto t0 = Clock::now();
    for (unsigned k = 0; k < kSlices; ++k) {
      const unsigned s = order[k];
      float* to = block.get() + size_t(s) * kWidth;
      if (frame_major) {
        for (size_t f = 0; f < kFrames; ++f)
          std::memcpy(to + f * kChannels, payloads[s].data() + f * kWidth, kWidth * sizeof(float));
      } else {
        kel::driver::transpose_samples(payloads[s].data(), kFrames, to, kChannels, kWidth, kFrames);
      }
    }
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
  }
  benchmark::DoNotOptimize(block.get());
  return times.median() / kSlices;
}

// The floor of a whole block written frame by frame: each frame's row of the block from the rows of
// every slice in turn, nothing else; the median ns per slice.
double whole_rows_ns_per_slice(const std::vector<std::vector<float>>& payloads, int64_t overhead) {
  std::unique_ptr<float[]> block(new float[size_t(kChannels) * kFrames]());
  const float* sources[kSlices];
  for (unsigned s = 0; s < kSlices; ++s) sources[s] = payloads[s].data();
  CallTimes times;
  for (int b = 0; b < 20000; ++b) {
    const auto t0 = Clock::now();
    for (size_t f = 0; f < kFrames; ++f) {
      float* row = block.get() + f * kChannels;
      for (unsigned s = 0; s < kSlices; ++s)
        std::memcpy(row + s * kWidth, sources[s] + f * kWidth, kWidth * sizeof(float));
    }
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
  }
  benchmark::DoNotOptimize(block.get());
  return times.median() / kSlices;
}

// The same with two slices' 16-byte pieces of a row joined into one 32-byte store, as the assembler
// writes a block of held slices of 4 channels whose rows are a multiple of 32 bytes long.
KEL_VECTOR_CLONES double joined_rows_ns_per_slice(const std::vector<std::vector<float>>& payloads, int64_t overhead) {
  namespace k = kel::driver::transpose_kernels;
  std::unique_ptr<float[]> block(new float[size_t(kChannels) * kFrames]());
  const uint8_t* sources[kSlices];
  for (unsigned s = 0; s < kSlices; ++s) sources[s] = reinterpret_cast<const uint8_t*>(payloads[s].data());
  CallTimes times;
  for (int b = 0; b < 20000; ++b) {
    const auto t0 = Clock::now();
    for (size_t f = 0; f < kFrames; ++f) {
      auto* row = reinterpret_cast<uint8_t*>(block.get() + f * kChannels);
      for (unsigned s = 0; s + 1 < kSlices; s += 2) {
        k::Words8 pair;
        k::join(pair, k::load4(sources[s] + f * 16), k::load4(sources[s + 1] + f * 16));
        k::store8(row + s * 16, pair);
      }
    }
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
  }
  benchmark::DoNotOptimize(block.get());
  return times.median() / kSlices;
}

// The same pushes through an unguarded assembler, each after a separate check of the payload's
// samples, timed block by block; the median ns per slice.
double check_then_push_ns_per_slice(const std::vector<std::vector<float>>& payloads, uint8_t flags, bool hold,
                                    const unsigned* order, unsigned sent, int64_t overhead) {
  BlockAssembler a;
  if (!a.configure({kChannels, kWidth, kFrames})) return 0.0;
  if (hold) a.hold_payloads();
  uint32_t seq = 1000;
  unsigned clean = 0;
  float sink = 0.0f;
  CallTimes times;
  for (int b = 0; b < 20000; ++b, ++seq) {
    const auto t0 = Clock::now();
    for (unsigned k = 0; k < sent; ++k) {
      const unsigned s = order[k];
      clean += kel::driver::network_samples_in_range(payloads[s].data(), payloads[s].size()) ? 1u : 0u;
      const auto r = a.push_slice(seq, uint16_t(s * kWidth), kWidth, kChannels, kFrames, flags, payloads[s].data(),
                                  uint64_t(seq) * 1000);
      if (r.samples != nullptr) sink += r.samples[r.sample_count - 1];
    }
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(clean);
  return times.median() / sent;
}

void run_assembler(benchmark::State& state, uint8_t flags, bool lose_one, bool hold = false, bool guard = false) {
  BlockAssembler a;
  if (!a.configure({kChannels, kWidth, kFrames})) {
    state.SkipWithError("configure failed");
    return;
  }
  std::vector<std::vector<float>> payloads(kSlices, std::vector<float>(size_t(kWidth) * kFrames));
  for (unsigned s = 0; s < kSlices; ++s)
    for (size_t i = 0; i < payloads[s].size(); ++i) payloads[s][i] = float(s * 1000 + i) * 1e-4f;
  // Slices arrive out of order, as they may from the network.
  unsigned order[kSlices];
  for (unsigned i = 0; i < kSlices; ++i) order[i] = (i * 7) % kSlices;
  const unsigned sent = lose_one ? kSlices - 1 : kSlices;
  const int64_t overhead = clock_overhead_ns();
  if (hold) a.hold_payloads();
  a.guard_samples(guard);

  uint32_t seq = 1000;
  uint64_t slices = 0, blocks = 0;
  float sink = 0.0f;
  CallTimes times;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (unsigned k = 0; k < sent; ++k) {
      const unsigned s = order[k];
      const auto r = a.push_slice(seq, uint16_t(s * kWidth), kWidth, kChannels, kFrames, flags, payloads[s].data(),
                                  uint64_t(seq) * 1000);
      if (r.samples != nullptr) {
        sink += r.samples[r.sample_count - 1];
        ++blocks;
      }
    }
    const auto t1 = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(t0, t1) - overhead));
    slices += sent;
    ++seq;
  }
  t_counting = false;
  benchmark::DoNotOptimize(sink);
  const uint64_t allocations = t_allocations;
  const double per_slice = times.median() / sent;
  const double copy = memcpy_ns_per_slice(payloads, overhead);
  const double rows = rows_ns_per_slice(payloads, (flags & 0x01) != 0, order, overhead);
  state.SetItemsProcessed(int64_t(slices));
  state.counters["ns_per_slice"] = benchmark::Counter(per_slice);
  state.counters["memcpy_ns_per_slice"] = benchmark::Counter(copy);
  state.counters["vs_memcpy"] = benchmark::Counter(copy > 0.0 ? per_slice / copy : 0.0);
  state.counters["rows_only_ns_per_slice"] = benchmark::Counter(rows);
  state.counters["rows_only_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? rows / copy : 0.0);
  if (flags & 0x01) {
    const double whole = whole_rows_ns_per_slice(payloads, overhead);
    state.counters["whole_rows_ns_per_slice"] = benchmark::Counter(whole);
    state.counters["whole_rows_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? whole / copy : 0.0);
    const double joined = joined_rows_ns_per_slice(payloads, overhead);
    state.counters["joined_rows_ns_per_slice"] = benchmark::Counter(joined);
    state.counters["joined_rows_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? joined / copy : 0.0);
  }
  if (guard) {
    const double separate = check_then_push_ns_per_slice(payloads, flags, hold, order, sent, overhead);
    state.counters["check_then_push_ns_per_slice"] = benchmark::Counter(separate);
    state.counters["guard_vs_check_then_push"] = benchmark::Counter(separate > 0.0 ? per_slice / separate : 0.0);
    if (a.take_guarded().non_finite != 0) state.SkipWithError("the guard changed samples that were in range");
  }
  state.counters["blocks_out"] = benchmark::Counter(double(blocks));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
  // Whole blocks all come out; with a slice lost each block comes out when the next one starts.
  if (blocks + (lose_one ? 1 : 0) != uint64_t(state.iterations())) state.SkipWithError("blocks went missing");
  if (allocations != 0) state.SkipWithError("the assembler allocated in the timed loop");
}

void BM_BlockAssemblerPushSlice_FrameMajor80ch64f(benchmark::State& state) { run_assembler(state, 0x01, false); }
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajor80ch64f);

void BM_BlockAssemblerPushSlice_FrameMajor80ch64fHeld(benchmark::State& state) {
  run_assembler(state, 0x01, false, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajor80ch64fHeld);

void BM_BlockAssemblerPushSlice_ChannelMajor80ch64f(benchmark::State& state) { run_assembler(state, 0x00, false); }
BENCHMARK(BM_BlockAssemblerPushSlice_ChannelMajor80ch64f);

void BM_BlockAssemblerPushSlice_ChannelMajor80ch64fHeld(benchmark::State& state) {
  run_assembler(state, 0x00, false, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_ChannelMajor80ch64fHeld);

void BM_BlockAssemblerPushSlice_ChannelMajor80ch64fHeldGuarded(benchmark::State& state) {
  run_assembler(state, 0x00, false, true, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_ChannelMajor80ch64fHeldGuarded);

void BM_BlockAssemblerPushSlice_FrameMajor80ch64fGuarded(benchmark::State& state) {
  run_assembler(state, 0x01, false, false, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajor80ch64fGuarded);

void BM_BlockAssemblerPushSlice_FrameMajor80ch64fHeldGuarded(benchmark::State& state) {
  run_assembler(state, 0x01, false, true, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajor80ch64fHeldGuarded);

void BM_BlockAssemblerPushSlice_ChannelMajor80ch64fGuarded(benchmark::State& state) {
  run_assembler(state, 0x00, false, false, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_ChannelMajor80ch64fGuarded);

void BM_BlockAssemblerPushSlice_FrameMajorOneLostPerBlock(benchmark::State& state) {
  run_assembler(state, 0x01, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajorOneLostPerBlock);

void BM_BlockAssemblerPushSlice_FrameMajorOneLostPerBlockHeld(benchmark::State& state) {
  run_assembler(state, 0x01, true, true);
}
BENCHMARK(BM_BlockAssemblerPushSlice_FrameMajorOneLostPerBlockHeld);

}  // namespace

BENCHMARK_MAIN();
