// links: kel_bridge
// The network bridge's receive path per datagram for 80 input channels at 48 kHz in 64-frame blocks
// (20 channel-major KEL2 datagrams of 1056 bytes per block at MTU 1500): source check, dispatch,
// header decode, block assembly and the jitter buffer's write; and the IO thread's pull_audio of one
// 64-frame cycle. No socket: the bridge runs without threads and is handed prepared datagrams with
// rising sequence numbers. Reported: ns per datagram and per pull, and the heap allocations in the
// timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_bridge_rig.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/wire/audio_packetizer.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint32_t kChannels = 80;
constexpr uint32_t kBlockFrames = 64;

// The bench rig fed one block of datagrams after another, its jitter buffer primed.
struct Rig : kel::bench::BridgeBenchRig {
  std::vector<std::vector<uint8_t>> slices;
  std::vector<float> cycle = std::vector<float>(size_t(kBlockFrames) * kChannels);
  uint32_t sequence = 0;
  size_t next = 0;
  Rig() : BridgeBenchRig(kChannels, kBlockFrames, false) {
    std::vector<float> block(size_t(kChannels) * kBlockFrames);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(i % 331) * 0.002f - 0.33f;
    kd::AudioBlockSource src;
    src.samples = block.data();
    src.total_channels = kChannels;
    src.frames = kBlockFrames;
    src.mtu = 1500;
    src.sample_rate = 48000;
    std::vector<uint8_t> buffer(kd::kDatagramBufferSize);
    kd::packetize_audio(src, buffer.data(), buffer.size(), [&](const uint8_t* d, size_t n, uint16_t, uint16_t) {
      slices.emplace_back(d, d + n);
    });
    for (int i = 0; i < 100; ++i) {  // the jitter buffer primes and streams
      block_of_datagrams();
      bridge->pull_audio(cycle.data(), kBlockFrames, kChannels);
    }
  }
  void datagram() {
    std::vector<uint8_t>& d = slices[next];
    std::memcpy(d.data() + 4, &sequence, 4);
    bridge->handle_datagram(d.data(), d.size(), bridge->server_endpoint(), 0);
    if (++next == slices.size()) {
      next = 0;
      ++sequence;
    }
  }
  void block_of_datagrams() {
    for (size_t i = 0; i < slices.size(); ++i) datagram();
  }
};

void BM_BridgeRxHandleDatagram80ch64f(benchmark::State& state) {
  Rig rig;
  t_allocations = 0;
  t_counting = true;
  uint64_t n = 0;
  for (auto _ : state) {
    rig.datagram();
    if (++n % rig.slices.size() == 0) {
      state.PauseTiming();
      rig.bridge->pull_audio(rig.cycle.data(), kBlockFrames, kChannels);
      state.ResumeTiming();
    }
  }
  t_counting = false;
  state.counters["datagrams_per_block"] = benchmark::Counter(double(rig.slices.size()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (rig.slices.size() != 20) state.SkipWithError("expected 20 datagrams per block");
  if (t_allocations != 0) state.SkipWithError("the receive path allocated");
}
BENCHMARK(BM_BridgeRxHandleDatagram80ch64f);

void BM_BridgeRxPullAudioPerIoCycle80ch64f(benchmark::State& state) {
  Rig rig;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    state.PauseTiming();
    rig.block_of_datagrams();
    state.ResumeTiming();
    rig.bridge->pull_audio(rig.cycle.data(), kBlockFrames, kChannels);
  }
  t_counting = false;
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (t_allocations != 0) state.SkipWithError("pull_audio allocated");
}
BENCHMARK(BM_BridgeRxPullAudioPerIoCycle80ch64f);

}  // namespace

BENCHMARK_MAIN();
