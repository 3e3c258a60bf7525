// links: kel_bridge
// The network bridge's transmit path for 80 output channels at 48 kHz in 64-frame blocks (20
// channel-major datagrams of 1056 bytes per block at MTU 1500): the IO thread's push_audio of one
// 64-frame cycle (ring write and the transmit thread's wake-up) and the transmit pass that takes
// the block from the ring, hashes and packetizes it and hands each datagram to the socket layer.
// No socket: the bridge runs without threads on a socket layer that only counts what it is handed.
// Reported: ns per IO cycle or block, datagrams per block (20), and the heap allocations in the
// timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_bridge_rig.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

constexpr uint32_t kChannels = 80;
constexpr uint32_t kBlockFrames = 64;

// The bench rig with one IO cycle of samples.
struct Rig : kel::bench::BridgeBenchRig {
  std::vector<float> cycle = std::vector<float>(size_t(kBlockFrames) * kChannels);
  explicit Rig(bool threads = false) : BridgeBenchRig(kChannels, kBlockFrames, threads) {
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = float(i % 613) * 0.001f - 0.3f;
  }
};

void BM_BridgeTxPushAudioPerIoCycle80ch64f(benchmark::State& state) {
  Rig rig;
  t_allocations = 0;
  t_counting = true;
  uint64_t accepted = 0;
  for (auto _ : state) {
    accepted += rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels) ? 1 : 0;
    state.PauseTiming();
    rig.bridge->run_tx_pass();  // keeps the ring from filling up
    state.ResumeTiming();
  }
  t_counting = false;
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (accepted != uint64_t(state.iterations())) state.SkipWithError("push_audio refused a cycle");
  if (t_allocations != 0) state.SkipWithError("push_audio allocated");
}
BENCHMARK(BM_BridgeTxPushAudioPerIoCycle80ch64f);

void BM_BridgeTxPassPerBlock80ch64f(benchmark::State& state) {
  Rig rig;
  rig.sockets->audio_sent.store(0);
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    state.PauseTiming();
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    state.ResumeTiming();
    rig.bridge->run_tx_pass();
  }
  t_counting = false;
  const double per_block = double(rig.sockets->audio_sent.load()) / double(state.iterations());
  state.counters["datagrams_per_block"] = benchmark::Counter(per_block);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (per_block != 20.0) state.SkipWithError("expected 20 datagrams per block");
  if (t_allocations != 0) state.SkipWithError("the transmit pass allocated");
}
BENCHMARK(BM_BridgeTxPassPerBlock80ch64f);

// Both sides of one IO cycle back to back, without pauses.
void BM_BridgeTxWholeIoCycle80ch64f(benchmark::State& state) {
  Rig rig;
  rig.sockets->audio_sent.store(0);
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    rig.bridge->run_tx_pass();
  }
  t_counting = false;
  state.counters["datagrams_per_block"] = benchmark::Counter(double(rig.sockets->audio_sent.load()) / double(state.iterations()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (t_allocations != 0) state.SkipWithError("the transmit path allocated");
}
BENCHMARK(BM_BridgeTxWholeIoCycle80ch64f);

// The hand-off to a running transmit thread: the IO side pushes one block and waits (spinning)
// until the transmit thread has handed all of its datagrams to the socket layer. The time is the
// wake-up and pass latency of the transmit thread per block.
void BM_BridgeTxThreadHandOffPerBlock80ch64f(benchmark::State& state) {
  Rig rig(true);
  for (int i = 0; i < 50; ++i) {  // the service thread's first status goes out; the ring is drained
    usleep(1000);
  }
  uint64_t target = rig.sockets->audio_sent.load();
  for (auto _ : state) {
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    target += 20;
    while (rig.sockets->audio_sent.load(std::memory_order_acquire) < target) {
    }
  }
  state.counters["datagrams_per_block"] = benchmark::Counter(20.0);
}
BENCHMARK(BM_BridgeTxThreadHandOffPerBlock80ch64f)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
