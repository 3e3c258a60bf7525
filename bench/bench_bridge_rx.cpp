// links: kel_bridge
// The network bridge's receive path per datagram for 80 input channels at 48 kHz in 64-frame blocks
// (20 channel-major KEL2 datagrams of 1056 bytes per block at MTU 1500): source check, dispatch,
// header decode, block assembly and the jitter buffer's write; and the IO thread's pull_audio of one
// 64-frame cycle. No socket: the bridge runs without threads and is handed prepared datagrams with
// rising sequence numbers. Reported: ns per datagram and per pull, and the heap allocations in the
// timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/wire/audio_packetizer.h"
#include "driver/bridge/i_bridge_socket_layer.h"
#include "driver/bridge/network_bridge.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint32_t kChannels = 80;
constexpr uint32_t kBlockFrames = 64;

class QuietSockets final : public kd::IBridgeSocketLayer {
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
  long send_to(const uint8_t*, size_t length, const kd::BridgeEndpoint&) override { return long(length); }
  long receive(uint8_t*, size_t, kd::BridgeEndpoint*, uint64_t*) override { return 0; }
};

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

// A started bridge in manual mode fed one block of datagrams after another.
struct Rig {
  ScratchFolder scratch;
  std::unique_ptr<kd::NetworkBridge> bridge;
  std::vector<std::vector<uint8_t>> slices;
  std::vector<float> cycle = std::vector<float>(size_t(kBlockFrames) * kChannels);
  uint32_t sequence = 0;
  size_t next = 0;
  Rig() {
    kd::NetworkBridgeCollaborators c;
    c.sockets = std::make_shared<QuietSockets>();
    c.rx_depth_path = scratch.path + "/kel_rx_depth";
    c.node_uid_path = scratch.path + "/node_uid";
    c.driver_config_path = scratch.path + "/driver_config.json";
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.peers = [] { return std::vector<kel::BeaconPeer>{}; };
    c.threads = false;
    c.realtime = false;
    bridge = std::make_unique<kd::NetworkBridge>(c);
    kd::BridgeConfig config;
    config.channels = kChannels;
    config.block_frames = kBlockFrames;
    config.jitter_frames = kBlockFrames;
    config.beacon_port = 0;
    if (!bridge->start(config)) std::abort();
    bridge->run_service_pass();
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
  ~Rig() { bridge->stop(); }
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
