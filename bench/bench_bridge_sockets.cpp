// links: kel_bridge
// The network bridge's UDP socket layer on the loopback interface: one 1056-byte audio datagram
// (80 channels x 64 frames in 20 datagrams per block) sent with send_to and taken back with receive
// (source address and kernel receive time), through the streaming options the bridge sets. It opens
// sockets: run it as ./tests/netns-run build/bench/bench_bridge_sockets.
// Reported: ns per datagram for the send alone and for the send and receive, and the heap
// allocations in the timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "driver/bridge/udp_bridge_socket_layer.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr size_t kDatagramBytes = 1056;

// Both sockets open, the receive one bound to an ephemeral port on every address.
struct Rig {
  kd::UdpBridgeSocketLayer layer;
  kd::BridgeEndpoint self;
  std::vector<uint8_t> datagram = std::vector<uint8_t>(kDatagramBytes);
  std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);
  bool ready = false;
  Rig() {
    uint16_t port = 0;
    ready = layer.open_send() && layer.open_receive() && layer.bind_receive(0, &port);
    layer.configure_streaming();
    self = kd::BridgeEndpoint{htonl(INADDR_LOOPBACK), port};
    for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = uint8_t(i * 7);
  }
  // Starts counting allocations; false (the benchmark skipped) when the sockets did not open.
  bool counting_allocations(benchmark::State& state) {
    if (!ready) {
      state.SkipWithError("no loopback sockets (run inside tests/netns-run)");
      return false;
    }
    t_allocations = 0;
    t_counting = true;
    return true;
  }
  // Takes whatever is queued.
  size_t drain() {
    size_t n = 0;
    kd::BridgeEndpoint from;
    uint64_t kernel_us = 0;
    while (layer.receive(buffer.data(), buffer.size(), &from, &kernel_us) > 0 && ++n < 100000) {
    }
    return n;
  }
};

void BM_BridgeUdpSendPerDatagram1056(benchmark::State& state) {
  Rig rig;
  if (!rig.counting_allocations(state)) return;
  uint64_t failed = 0;
  uint64_t since_drain = 0;
  for (auto _ : state) {
    if (rig.layer.send_to(rig.datagram.data(), rig.datagram.size(), rig.self) <= 0) ++failed;
    if (++since_drain == 1000) {  // stays well inside the receive buffer
      state.PauseTiming();
      rig.drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  t_counting = false;
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (failed != 0) state.SkipWithError("a send failed");
  if (t_allocations != 0) state.SkipWithError("the send allocated");
}
BENCHMARK(BM_BridgeUdpSendPerDatagram1056);

void BM_BridgeUdpSendAndReceivePerDatagram1056(benchmark::State& state) {
  Rig rig;
  if (!rig.counting_allocations(state)) return;
  uint64_t lost = 0;
  uint64_t unstamped = 0;
  kd::BridgeEndpoint from;
  uint64_t kernel_us = 0;
  for (auto _ : state) {
    rig.layer.send_to(rig.datagram.data(), rig.datagram.size(), rig.self);
    if (rig.layer.receive(rig.buffer.data(), rig.buffer.size(), &from, &kernel_us) != long(kDatagramBytes)) ++lost;
    if (kernel_us == 0) ++unstamped;
  }
  t_counting = false;
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (lost != 0) state.SkipWithError("a datagram did not come back whole");
  if (unstamped != 0) state.SkipWithError("a datagram came without its kernel receive time");
  if (t_allocations != 0) state.SkipWithError("the send or receive allocated");
}
BENCHMARK(BM_BridgeUdpSendAndReceivePerDatagram1056);

}  // namespace

BENCHMARK_MAIN();
