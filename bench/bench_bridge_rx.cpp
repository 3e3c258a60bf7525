// links: kel_bridge
// The network bridge's receive path per datagram for 80 input channels at 48 kHz in 64-frame blocks
// (20 channel-major KEL2 datagrams of 1056 bytes per block at MTU 1500): source check, dispatch,
// header decode, block assembly and the jitter buffer's write; and the IO thread's pull_audio of one
// 64-frame cycle. No socket: the bridge runs without threads and is handed prepared datagrams with
// rising sequence numbers. Reported: ns per datagram and per pull, and the heap allocations in the
// timed loop (allocs_in_loop, must be 0). The Pass form takes the datagrams as the receive thread
// does, a batch receive of 16 at a time (from a socket layer that copies the prepared datagrams into
// the bridge's slots), and reports the median pass per datagram (ns_per_datagram).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_bridge_rig.h"
#include "bench/bench_manual_time.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/wire/audio_packetizer.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint32_t kChannels = 80;
constexpr uint32_t kBlockFrames = 64;

// The KEL2 datagrams of one packetized 80-channel, 64-frame block.
std::vector<std::vector<uint8_t>> one_block_of_datagrams() {
  std::vector<float> block(size_t(kChannels) * kBlockFrames);
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(i % 331) * 0.002f - 0.33f;
  kd::AudioBlockSource src;
  src.samples = block.data();
  src.total_channels = kChannels;
  src.frames = kBlockFrames;
  src.mtu = 1500;
  src.sample_rate = 48000;
  std::vector<uint8_t> buffer(kd::kDatagramBufferSize);
  std::vector<std::vector<uint8_t>> slices;
  kd::packetize_audio(src, buffer.data(), buffer.size(), [&](const uint8_t* d, size_t n, uint16_t, uint16_t) {
    slices.emplace_back(d, d + n);
  });
  return slices;
}

// The datagrams of one packetized block, handed out one after another with rising block numbers.
struct DatagramStream {
  std::vector<std::vector<uint8_t>> slices = one_block_of_datagrams();
  uint32_t sequence = 0;
  size_t next = 0;
  kd::BridgeEndpoint from;

  // The next datagram, its block number written in.
  const std::vector<uint8_t>& next_datagram() {
    std::vector<uint8_t>& d = slices[next];
    std::memcpy(d.data() + 4, &sequence, 4);
    if (++next == slices.size()) {
      next = 0;
      ++sequence;
    }
    return d;
  }
  void fill(kel::platform::net::ReceiveSlot& slot) {
    const std::vector<uint8_t>& d = next_datagram();
    std::memcpy(slot.data, d.data(), d.size());
    slot.length = d.size();
    slot.source_address = from.address;
    slot.source_port = from.port;
    slot.receive_time_us = 0;
    slot.time_source = kel::platform::net::ReceiveTimeSource::kNone;
  }
};

// The bench rig fed one block of datagrams after another, its jitter buffer primed.
struct Rig : kel::bench::BridgeBenchRig {
  DatagramStream stream;
  const std::vector<std::vector<uint8_t>>& slices = stream.slices;
  std::vector<float> cycle = std::vector<float>(size_t(kBlockFrames) * kChannels);
  Rig() : BridgeBenchRig(kChannels, kBlockFrames, false) {
    for (int i = 0; i < 100; ++i) {  // the jitter buffer primes and streams
      block_of_datagrams();
      bridge->pull_audio(cycle.data(), kBlockFrames, kChannels);
    }
  }
  void datagram() {
    const std::vector<uint8_t>& d = stream.next_datagram();
    bridge->handle_datagram(d.data(), d.size(), bridge->server_endpoint(), 0);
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

// A socket layer whose batch receive hands out the stream's next datagrams, a batch at a time, as a
// batch receive from the kernel would; nothing else arrives and everything sent is dropped.
class StreamSocketLayer final : public kel::test::NullBridgeSocketLayer {
 public:
  static constexpr size_t kBatch = kel::platform::net::kMaxReceiveBatch;
  DatagramStream* stream = nullptr;

  size_t receive_batch(kel::platform::net::ReceiveSlot* slots, size_t n) override {
    if (stream == nullptr) return 0;
    const size_t take = std::min(n, kBatch);
    for (size_t i = 0; i < take; ++i) stream->fill(slots[i]);
    return take;
  }
};

void BM_BridgeRxPass80ch64f(benchmark::State& state) {
  auto layer = std::make_shared<StreamSocketLayer>();
  kel::bench::BridgeBenchRig rig(kChannels, kBlockFrames, false, layer);
  DatagramStream stream;
  stream.from = rig.bridge->server_endpoint();
  layer->stream = &stream;
  std::vector<float> cycle(size_t(kBlockFrames) * kChannels);
  size_t owed = 0;  // datagrams since the last pull
  const auto pull_blocks = [&] {
    for (; owed >= stream.slices.size(); owed -= stream.slices.size())
      rig.bridge->pull_audio(cycle.data(), kBlockFrames, kChannels);
  };
  for (int i = 0; i < 200; ++i) {  // the jitter buffer primes and streams
    rig.bridge->run_rx_pass();
    owed += StreamSocketLayer::kBatch;
    pull_blocks();
  }
  const int64_t overhead = kel::bench::clock_overhead_ns();
  kel::bench::CallTimes times;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    const auto t0 = kel::bench::Clock::now();
    rig.bridge->run_rx_pass();
    const auto t1 = kel::bench::Clock::now();
    times.add(std::max<int64_t>(0, kel::bench::ns_between(t0, t1) - overhead));
    owed += StreamSocketLayer::kBatch;
    pull_blocks();
  }
  t_counting = false;
  state.counters["ns_per_datagram"] = benchmark::Counter(times.median() / double(StreamSocketLayer::kBatch));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (stream.slices.size() != 20) state.SkipWithError("expected 20 datagrams per block");
  if (t_allocations != 0) state.SkipWithError("the receive path allocated");
}
BENCHMARK(BM_BridgeRxPass80ch64f);

}  // namespace

BENCHMARK_MAIN();
