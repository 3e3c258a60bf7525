// links: kel_bridge
// The network bridge's UDP socket layer on the loopback interface: one 1056-byte audio datagram
// (80 channels x 64 frames in 20 datagrams per block) sent with send_to and taken back with receive
// (source address and kernel receive time), through the streaming options the bridge sets. It opens
// sockets: run it as ./tests/netns-run build/bench/bench_bridge_sockets.
// Reported: ns per datagram for the send alone and for the send and receive, ns per block of 20
// datagrams sent and taken back in batches against one system call per datagram, and the heap
// allocations in the timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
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

// One 80-channel block: 20 datagrams sent and taken back, one system call per datagram each way
// (send_to, receive) or in batches (send_batch, receive_batch); ns per block.
constexpr size_t kBlockDatagrams = 20;

// Sends and takes back one block one datagram at a time; false when one did not come back whole.
bool block_one_by_one(Rig& rig) {
  kd::BridgeEndpoint from;
  uint64_t kernel_us = 0;
  for (size_t i = 0; i < kBlockDatagrams; ++i) rig.layer.send_to(rig.datagram.data(), rig.datagram.size(), rig.self);
  for (size_t i = 0; i < kBlockDatagrams; ++i)
    if (rig.layer.receive(rig.buffer.data(), rig.buffer.size(), &from, &kernel_us) != long(kDatagramBytes)) return false;
  return true;
}

// The same block in batches.
bool block_batched(Rig& rig, kel::platform::net::ReceiveSlot* slots) {
  kel::platform::net::OutgoingDatagram out[kBlockDatagrams];
  for (auto& d : out) d = {rig.datagram.data(), rig.datagram.size()};
  if (rig.layer.send_batch(out, kBlockDatagrams, rig.self) != kBlockDatagrams) return false;
  size_t got = 0;
  while (got < kBlockDatagrams) {
    const size_t n = rig.layer.receive_batch(slots, std::min(kBlockDatagrams - got, kel::platform::net::kMaxReceiveBatch));
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
      if (slots[i].length != kDatagramBytes) return false;
    got += n;
  }
  return true;
}

double ns_per_block(Rig& rig, kel::platform::net::ReceiveSlot* slots, bool batched, int blocks, bool* whole) {
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) *whole = (batched ? block_batched(rig, slots) : block_one_by_one(rig)) && *whole;
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / blocks);
  }
  return best;
}

// The batched block in the timed loop; afterwards the one-by-one block and the batched one again,
// timed the same way in the same run (best of five batches each), and their ratio.
void BM_BridgeUdpBlockOf20SentAndReceived_BatchedVsOneByOne(benchmark::State& state) {
  Rig rig;
  std::vector<uint8_t> room(kel::platform::net::kMaxReceiveBatch * 2048);
  kel::platform::net::ReceiveSlot slots[kel::platform::net::kMaxReceiveBatch];
  for (size_t i = 0; i < kel::platform::net::kMaxReceiveBatch; ++i) {
    slots[i].data = room.data() + i * 2048;
    slots[i].capacity = 2048;
  }
  if (!rig.counting_allocations(state)) return;
  bool whole = true;
  for (auto _ : state) whole = block_batched(rig, slots) && whole;
  t_counting = false;
  const uint64_t allocations = t_allocations;
  const double one_by_one = ns_per_block(rig, slots, false, 2000, &whole);
  const double batched = ns_per_block(rig, slots, true, 2000, &whole);
  state.counters["batched_ns_per_block"] = benchmark::Counter(batched);
  state.counters["one_by_one_ns_per_block"] = benchmark::Counter(one_by_one);
  state.counters["batched_vs_one_by_one"] = benchmark::Counter(one_by_one > 0.0 ? batched / one_by_one : 0.0);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
  if (!whole) state.SkipWithError("a datagram did not come back whole");
  if (allocations != 0) state.SkipWithError("the batched send or receive allocated");
}
BENCHMARK(BM_BridgeUdpBlockOf20SentAndReceived_BatchedVsOneByOne);

}  // namespace

BENCHMARK_MAIN();
