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

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/bridge/i_bridge_socket_layer.h"
#include "driver/bridge/network_bridge.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint32_t kChannels = 80;
constexpr uint32_t kBlockFrames = 64;

// Sockets that take every datagram, count the audio ones and keep nothing.
class CountingSockets final : public kd::IBridgeSocketLayer {
 public:
  bool open_send() override { return true; }
  bool open_receive() override { return true; }
  bool bind_receive(uint16_t port, uint16_t* bound_port) override {
    if (bound_port != nullptr) *bound_port = port;
    return true;
  }
  std::string pick_interface() override { return {}; }
  void bind_to_interface(const std::string&) override {}
  void configure_streaming() override {}
  void close() override {}
  bool send_open() const override { return true; }
  long send_to(const uint8_t* data, size_t length, const kd::BridgeEndpoint&) override {
    if (length > 32 && data[0] == '2') sent.fetch_add(1, std::memory_order_release);  // audio only
    return long(length);
  }
  long receive(uint8_t*, size_t, kd::BridgeEndpoint*, uint64_t*) override {
    usleep(1000);  // as a receive time-out would
    return 0;
  }
  std::atomic<uint64_t> sent{0};
};

// A scratch folder for the bridge's files, removed with its contents at the end.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    char name[] = "bench-bridge-XXXXXX";
    path = ::mkdtemp(name) != nullptr ? name : ".";
  }
  ~ScratchFolder() {
    for (const char* f : {"/node_uid", "/driver_config.json", "/kel_rx_depth"}) ::unlink((path + f).c_str());
    ::rmdir(path.c_str());
  }
};

// A started bridge toward a server on this host (no resampling, no PTP); in manual mode unless
// threads is set.
struct Rig {
  ScratchFolder scratch;
  std::shared_ptr<CountingSockets> sockets = std::make_shared<CountingSockets>();
  std::unique_ptr<kd::NetworkBridge> bridge;
  std::vector<float> cycle = std::vector<float>(size_t(kBlockFrames) * kChannels);
  explicit Rig(bool threads = false) {
    kd::NetworkBridgeCollaborators c;
    c.sockets = sockets;
    c.rx_depth_path = scratch.path + "/kel_rx_depth";
    c.node_uid_path = scratch.path + "/node_uid";
    c.driver_config_path = scratch.path + "/driver_config.json";
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.peers = [] { return std::vector<kel::BeaconPeer>{}; };
    c.threads = threads;
    c.realtime = false;
    bridge = std::make_unique<kd::NetworkBridge>(c);
    kd::BridgeConfig config;
    config.channels = kChannels;
    config.block_frames = kBlockFrames;
    config.beacon_port = 0;
    if (!bridge->start(config)) std::abort();
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = float(i % 613) * 0.001f - 0.3f;
    if (!threads) bridge->run_service_pass();  // the first status and target check go out before timing
  }
  ~Rig() { bridge->stop(); }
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
  rig.sockets->sent.store(0);
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    state.PauseTiming();
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    state.ResumeTiming();
    rig.bridge->run_tx_pass();
  }
  t_counting = false;
  const double per_block = double(rig.sockets->sent.load()) / double(state.iterations());
  state.counters["datagrams_per_block"] = benchmark::Counter(per_block);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (per_block != 20.0) state.SkipWithError("expected 20 datagrams per block");
  if (t_allocations != 0) state.SkipWithError("the transmit pass allocated");
}
BENCHMARK(BM_BridgeTxPassPerBlock80ch64f);

// Both sides of one IO cycle back to back, without pauses.
void BM_BridgeTxWholeIoCycle80ch64f(benchmark::State& state) {
  Rig rig;
  rig.sockets->sent.store(0);
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    rig.bridge->run_tx_pass();
  }
  t_counting = false;
  state.counters["datagrams_per_block"] = benchmark::Counter(double(rig.sockets->sent.load()) / double(state.iterations()));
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
  uint64_t target = rig.sockets->sent.load();
  for (auto _ : state) {
    rig.bridge->push_audio(rig.cycle.data(), kBlockFrames, kChannels);
    target += 20;
    while (rig.sockets->sent.load(std::memory_order_acquire) < target) {
    }
  }
  state.counters["datagrams_per_block"] = benchmark::Counter(20.0);
}
BENCHMARK(BM_BridgeTxThreadHandOffPerBlock80ch64f)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
