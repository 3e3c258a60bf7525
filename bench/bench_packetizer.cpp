// links: kel_common
// Cost of packetize_audio for one block of 80 channels x 64 frames at mtu 1500 (20 datagrams of
// 1056 bytes built in one 9000-byte buffer), for an interleaved source (the bridge) and a planar one
// (the stagebox transmitter), against a plain memcpy of the same 20480 sample bytes in the same run.
// Each packetizer benchmark times the memcpy itself right after its own loop and reports
// ratio_vs_memcpy (packetizer ns per block / memcpy ns per block; the target is at most 3), and the
// heap allocations made inside its timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/wire/audio_packetizer.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using Clock = std::chrono::steady_clock;
using kel::driver::AudioBlockSource;
using kel::driver::kDatagramBufferSize;
using kel::driver::packetize_audio;

constexpr uint16_t kChannels = 80;
constexpr uint16_t kFrames = 64;
constexpr size_t kBlockSamples = size_t(kChannels) * kFrames;
constexpr size_t kBlockBytes = kBlockSamples * sizeof(float);

struct Block {
  std::vector<float> samples = std::vector<float>(kBlockSamples);
  std::vector<uint8_t> copy = std::vector<uint8_t>(kBlockBytes);
  alignas(64) uint8_t datagram[kDatagramBufferSize];
  Block() {
    for (size_t i = 0; i < kBlockSamples; ++i) samples[i] = float(i % 977) * 0.001f - 0.5f;
  }
};

// What the send step keeps: enough to stop the compiler from dropping the datagrams.
struct SendTally {
  size_t bytes = 0;
  uint32_t checksum = 0;
  void operator()(const uint8_t* d, size_t n, uint16_t, uint16_t) {
    bytes += n;
    checksum += d[n - 1];
  }
};

double now_ns() { return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()); }

// The plain copy of the block's sample bytes, ns per block: the best of several timed batches.
double memcpy_ns_per_block(Block& b) {
  double best = 1e30;
  for (int trial = 0; trial < 7; ++trial) {
    constexpr int kReps = 4000;
    const double t0 = now_ns();
    for (int i = 0; i < kReps; ++i) {
      std::memcpy(b.copy.data(), b.samples.data(), kBlockBytes);
      benchmark::ClobberMemory();
    }
    best = std::min(best, (now_ns() - t0) / kReps);
  }
  return best;
}

// The packetizer alone, ns per block, timed the same way as the memcpy.
double packetize_ns_per_block(Block& b, const AudioBlockSource& src) {
  double best = 1e30;
  SendTally tally;
  for (int trial = 0; trial < 7; ++trial) {
    constexpr int kReps = 4000;
    const double t0 = now_ns();
    for (int i = 0; i < kReps; ++i) {
      packetize_audio(src, b.datagram, sizeof b.datagram, tally);
      benchmark::ClobberMemory();
    }
    best = std::min(best, (now_ns() - t0) / kReps);
  }
  benchmark::DoNotOptimize(tally.checksum);
  return best;
}

void run_packetizer(benchmark::State& state, uint8_t layout, uint8_t extra_flags) {
  Block b;
  AudioBlockSource src;
  src.samples = b.samples.data();
  src.layout = layout;
  src.total_channels = kChannels;
  src.frames = kFrames;
  src.mtu = 1500;
  src.sample_rate = 48000;
  src.extra_flags = extra_flags;
  SendTally tally;
  uint64_t datagrams = 0;

  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    ++src.sequence;
    datagrams += packetize_audio(src, b.datagram, sizeof b.datagram, tally);
    benchmark::ClobberMemory();
  }
  t_counting = false;
  const uint64_t allocations = t_allocations;
  benchmark::DoNotOptimize(tally.checksum);
  if (datagrams != 20 * uint64_t(state.iterations())) state.SkipWithError("expected 20 datagrams per block");

  // The comparison, measured now in the same process and the same way for both.
  const double memcpy_ns = memcpy_ns_per_block(b);
  const double packetize_ns = packetize_ns_per_block(b, src);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
  state.counters["datagrams_per_block"] = benchmark::Counter(double(datagrams) / double(state.iterations()));
  state.counters["packetize_ns"] = benchmark::Counter(packetize_ns);
  state.counters["memcpy_ns"] = benchmark::Counter(memcpy_ns);
  state.counters["ratio_vs_memcpy"] = benchmark::Counter(packetize_ns / memcpy_ns);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
  if (allocations != 0) state.SkipWithError("the packetizer allocated in the timed loop");
}

void BM_PacketizeInterleaved80ch64f_vsMemcpy(benchmark::State& state) {
  run_packetizer(state, kel::driver::kLayoutInterleaved, 0);
}
BENCHMARK(BM_PacketizeInterleaved80ch64f_vsMemcpy);

void BM_PacketizePlanar80ch64f_vsMemcpy(benchmark::State& state) {
  run_packetizer(state, kel::driver::kLayoutPlanar, kel::driver::FLAG_FRAME_MAJOR);
}
BENCHMARK(BM_PacketizePlanar80ch64f_vsMemcpy);

// The reference alone: one memcpy of the block's 20480 sample bytes.
void BM_MemcpySameBytes80ch64f(benchmark::State& state) {
  Block b;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    std::memcpy(b.copy.data(), b.samples.data(), kBlockBytes);
    benchmark::ClobberMemory();
  }
  t_counting = false;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
}
BENCHMARK(BM_MemcpySameBytes80ch64f);

}  // namespace

BENCHMARK_MAIN();
