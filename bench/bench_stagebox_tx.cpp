// links: kel_stagebox
// The stagebox transmit path for one IO cycle of 256 frames of 14 output channels at 48 kHz: the IO
// thread's write_frames (gain at volume 1, last-block copy, ring write) and the transmit thread's
// turn that takes the cycle's four 64-frame packets from the ring, transposes and slices them into
// KEL2 datagrams (4 per packet at MTU 1500) and hands them to the send seam. No socket: the
// transport runs without threads on a fake socket layer and the send hook takes every datagram.
// Each side is timed call by call (manual time, minus the clock's own cost) while the other side's
// call runs untimed between. Reported: ns per IO cycle for each side, datagrams per cycle (16), and
// the heap allocations in the timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_manual_time.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/stagebox_output_gain.h"
#include "driver/stagebox/udp_send_seam.h"
#include "driver/stagebox/udp_stagebox_transport.h"

using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;
using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint32_t kOutputs = 14;
constexpr uint32_t kCycleFrames = 256;

class FixedClock final : public kd::ITransportClock {
 public:
  int64_t steady_ns() const override { return 10'000'000'000; }
};

// A socket layer without sockets: one pretend descriptor, nothing ever to receive.
class QuietSockets final : public kd::IStageboxSocketLayer {
 public:
  int open_data_socket(uint16_t port, uint16_t* bound_port, std::string*) override {
    *bound_port = port;
    return 1000;
  }
  void close_socket(int) override {}
  bool bind_to_interface(int, uint32_t) override { return true; }
  size_t receive_batch(int, kel::platform::net::ReceiveSlot*, size_t) override { return 0; }
  std::vector<kel::net::Ipv4InterfaceAddress> up_interfaces() override { return {}; }
  uint32_t local_address_toward(uint32_t, uint16_t) override { return 0; }
  uint32_t interface_index(const std::string&) override { return 0; }
  std::string host_name() override { return "bench"; }
};

uint64_t g_sent = 0;
uint64_t g_bytes = 0;

bool take_datagram(int, const void*, size_t length, const kd::udpseam::Destination*, bool* handled, uint32_t) {
  *handled = true;
  ++g_sent;
  g_bytes += length;
  return true;
}

uint64_t media_time(void*) { return 1'000'000; }

// A started transport as a device leaves it at IO start: 64-frame packets, media-time stamps,
// its gain record at volume 1.
struct Rig {
  kd::StageboxOutputGain gain;
  std::unique_ptr<kd::UdpStageboxTransport> t;
  std::vector<float> cycle = std::vector<float>(size_t(kCycleFrames) * kOutputs);
  Rig() {
    kd::StageboxTransportCollaborators c;
    c.sockets = std::make_shared<QuietSockets>();
    c.clock = std::make_shared<FixedClock>();
    c.manual = true;
    t = std::make_unique<kd::UdpStageboxTransport>("10.77.0.2", 6138, 6134, c);
    t->link().set_beacon_port(0);
    t->set_output_gain(&gain);
    t->set_packet_frames(64);
    t->set_host_buffer_frames(kCycleFrames);
    kd::TransmitClockSource clock;
    clock.timestamp_mode = 2;
    clock.media_time = &media_time;
    t->sender().set_transmit_clock(clock);
    kd::udpseam::test_send_to_hook() = &take_datagram;
    t->start(48000, kCycleFrames);
    t->set_claim(true);
    t->sender().turn();  // the claim and the first echo request go out before timing
    for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = float(i % 613) * 0.001f - 0.3f;
  }
  ~Rig() {
    t->stop();
    kd::udpseam::test_send_to_hook() = nullptr;
  }
};

void BM_StageboxTxWriteFramesPerIoCycle14ch256f(benchmark::State& state) {
  Rig rig;
  t_allocations = 0;
  t_counting = true;
  const int64_t overhead = clock_overhead_ns();
  uint64_t accepted = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    accepted += rig.t->write_frames(rig.cycle.data(), kCycleFrames, kOutputs);
    const auto t1 = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
    rig.t->sender().turn();  // keeps the ring from filling up
  }
  t_counting = false;
  state.counters["ns_per_cycle"] = benchmark::Counter(double(total) / double(state.iterations()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (accepted != uint64_t(state.iterations()) * kCycleFrames) state.SkipWithError("write_frames refused frames");
  if (t_allocations != 0) state.SkipWithError("write_frames allocated");
}
BENCHMARK(BM_StageboxTxWriteFramesPerIoCycle14ch256f)->UseManualTime();

void BM_StageboxTxThreadTurnPerIoCycle14ch256f(benchmark::State& state) {
  Rig rig;
  g_sent = 0;
  t_allocations = 0;
  t_counting = true;
  const int64_t overhead = clock_overhead_ns();
  int64_t total = 0;
  for (auto _ : state) {
    rig.t->write_frames(rig.cycle.data(), kCycleFrames, kOutputs);
    const auto t0 = Clock::now();
    rig.t->sender().turn();
    const auto t1 = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
  }
  t_counting = false;
  state.counters["ns_per_cycle"] = benchmark::Counter(double(total) / double(state.iterations()));
  const double per_cycle = double(g_sent) / double(state.iterations());
  state.counters["datagrams_per_cycle"] = benchmark::Counter(per_cycle);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (per_cycle != 16.0) state.SkipWithError("expected 16 datagrams per IO cycle");
  if (t_allocations != 0) state.SkipWithError("the transmit turn allocated");
}
BENCHMARK(BM_StageboxTxThreadTurnPerIoCycle14ch256f)->UseManualTime();

// Both sides of one IO cycle back to back, timed as a whole (the figure to compare with the 5.33 ms
// cycle).
void BM_StageboxTxWholeIoCycle14ch256f(benchmark::State& state) {
  Rig rig;
  g_sent = 0;
  t_allocations = 0;
  t_counting = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rig.t->write_frames(rig.cycle.data(), kCycleFrames, kOutputs);
    rig.t->sender().turn();
  }
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                               .count()) / double(state.iterations());
  t_counting = false;
  state.counters["datagrams_per_cycle"] = benchmark::Counter(double(g_sent) / double(state.iterations()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  // Percent of the 5.333 ms that one IO cycle of 256 frames lasts at 48 kHz.
  state.counters["pct_of_cycle"] = benchmark::Counter(100.0 * ns / 5'333'333.0);
  if (t_allocations != 0) state.SkipWithError("the transmit path allocated");
}
BENCHMARK(BM_StageboxTxWholeIoCycle14ch256f);

}  // namespace

BENCHMARK_MAIN();
