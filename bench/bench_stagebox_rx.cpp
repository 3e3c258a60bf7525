// links: kel_stagebox
// The stagebox receive path per datagram for 18 input channels at 48 kHz in 64-frame blocks (five
// frame-major KEL2 slices per block at MTU 1500): batch receive through the socket layer, address
// check, dispatch, header decode, rate tracking and the playout's block assembly and ring write;
// and the IO thread's read of one 256-frame cycle from the playout. No socket: the transport runs
// without threads on a fake socket layer that hands out prepared datagrams with rising sequence
// numbers. Each call is timed on its own (manual time, minus the clock's own cost) while the other
// side's work runs untimed between. Reported: ns per datagram and per read, and the heap
// allocations in the timed loop (allocs_in_loop, must be 0).
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_manual_time.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/udp_stagebox_transport.h"

using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;
using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;

constexpr uint16_t kInputs = 18;
constexpr uint16_t kBlockFrames = 64;
constexpr uint32_t kCycleFrames = 256;
constexpr uint32_t kBox = 0x0200'4D0Au;  // 10.77.0.2 in network byte order

// A clock that moves on by one block period per datagram block handed out.
class BlockClock final : public kd::ITransportClock {
 public:
  int64_t steady_ns() const override { return now; }
  int64_t now = 10'000'000'000;
};

// Hands out the five slices of one block after another, forever, each block with the next
// sequence number; nothing is allocated after construction.
class CaptureFeed final : public kd::IStageboxSocketLayer {
 public:
  explicit CaptureFeed(BlockClock& clock) : clock_(clock) {
    std::vector<float> planar(size_t(kInputs) * kBlockFrames);
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = float(i % 331) * 0.002f - 0.33f;
    kd::AudioBlockSource src;
    src.samples = planar.data();
    src.layout = kd::kLayoutPlanar;
    src.total_channels = kInputs;
    src.frames = kBlockFrames;
    src.mtu = 1500;
    src.sample_rate = 48000;
    std::vector<uint8_t> buffer(kd::kDatagramBufferSize);
    kd::packetize_audio(src, buffer.data(), buffer.size(), [&](const uint8_t* d, size_t n, uint16_t, uint16_t) {
      slices_.emplace_back(d, d + n);
    });
  }
  int open_data_socket(uint16_t port, uint16_t* bound_port, std::string*) override {
    *bound_port = port;
    return 1000;
  }
  void close_socket(int) override {}
  bool bind_to_interface(int, uint32_t) override { return true; }
  size_t receive_batch(int, kel::platform::net::ReceiveSlot* slots, size_t n) override {
    if (!flowing) return 0;
    for (size_t i = 0; i < n; ++i) {
      const std::vector<uint8_t>& d = slices_[next_];
      std::memcpy(slots[i].data, d.data(), d.size());
      std::memcpy(slots[i].data + 4, &sequence_, 4);
      slots[i].length = d.size();
      slots[i].source_address = kBox;
      slots[i].source_port = 6138;
      slots[i].time_source = kel::platform::net::ReceiveTimeSource::kKernel;
      slots[i].receive_time_us = 1;
      if (++next_ == slices_.size()) {
        next_ = 0;
        ++sequence_;
        clock_.now += 1'333'333;
      }
    }
    datagrams += n;
    return n;
  }
  std::vector<kel::net::Ipv4InterfaceAddress> up_interfaces() override { return {}; }
  uint32_t local_address_toward(uint32_t, uint16_t) override { return 0; }
  uint32_t interface_index(const std::string&) override { return 0; }
  std::string host_name() override { return "bench"; }

  size_t slices_per_block() const { return slices_.size(); }
  bool flowing = false;
  uint64_t datagrams = 0;

 private:
  BlockClock& clock_;
  std::vector<std::vector<uint8_t>> slices_;
  size_t next_ = 0;
  uint32_t sequence_ = 1;
};

bool ignore_sends(int, const void*, size_t, const kd::udpseam::Destination*, bool* handled, uint32_t) {
  *handled = true;
  return true;
}

// A started, claiming transport whose playout is already streaming.
struct Rig {
  std::shared_ptr<BlockClock> clock = std::make_shared<BlockClock>();
  std::shared_ptr<CaptureFeed> feed = std::make_shared<CaptureFeed>(*clock);
  std::unique_ptr<kd::UdpStageboxTransport> t;
  std::vector<float> cycle = std::vector<float>(size_t(kCycleFrames) * kInputs);
  Rig() {
    kd::udpseam::test_send_to_hook() = &ignore_sends;
    kd::StageboxTransportCollaborators c;
    c.sockets = feed;
    c.clock = clock;
    c.manual = true;
    t = std::make_unique<kd::UdpStageboxTransport>("10.77.0.2", 6138, 6134, c);
    t->link().set_beacon_port(0);
    t->start(48000, kCycleFrames);
    t->set_claim(true);
    t->receiver().turn(false);  // the drain after the claim finds nothing queued
    feed->flowing = true;
    for (int i = 0; i < 400; ++i) {  // about 100 IO cycles: the playout primes and streams
      cycle_of_datagrams();
      t->note_io_cycle_frames(kCycleFrames);
      t->read_frames(cycle.data(), kCycleFrames, kInputs);
    }
  }
  ~Rig() {
    t->stop();
    kd::udpseam::test_send_to_hook() = nullptr;
  }
  // Receives the 20 datagrams (four blocks) of one 256-frame IO cycle.
  void cycle_of_datagrams() {
    for (size_t got = 0; got < 4 * feed->slices_per_block();) got += t->receiver().turn(false);
  }
};

void BM_StageboxRxPerDatagram18ch64f(benchmark::State& state) {
  Rig rig;
  const uint64_t before = rig.feed->datagrams;
  uint64_t read_at = before;
  const int64_t overhead = clock_overhead_ns();
  int64_t total = 0;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.t->receiver().turn(false);  // eight datagrams
    const auto t1 = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
    if (rig.feed->datagrams - read_at >= 20) {  // one IO cycle's read per 20 datagrams keeps the ring level
      read_at += 20;
      rig.t->note_io_cycle_frames(kCycleFrames);
      rig.t->read_frames(rig.cycle.data(), kCycleFrames, kInputs);
    }
  }
  t_counting = false;
  const uint64_t datagrams = rig.feed->datagrams - before;
  state.SetItemsProcessed(int64_t(datagrams));
  state.counters["ns_per_datagram"] = benchmark::Counter(datagrams ? double(total) / double(datagrams) : 0.0);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  const kd::PlayoutStats p = rig.t->playout_stats();
  state.counters["ring_level"] = benchmark::Counter(double(p.ring_level));
  state.counters["rebases"] = benchmark::Counter(double(p.underrun_rebases));
  if (t_allocations != 0) state.SkipWithError("the receive path allocated");
}
BENCHMARK(BM_StageboxRxPerDatagram18ch64f)->UseManualTime();

void BM_StageboxRxReadFramesPerIoCycle18ch256f(benchmark::State& state) {
  Rig rig;
  uint64_t got = 0;
  const int64_t overhead = clock_overhead_ns();
  int64_t total = 0;
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state) {
    rig.cycle_of_datagrams();
    const auto t0 = Clock::now();
    rig.t->note_io_cycle_frames(kCycleFrames);
    got += rig.t->read_frames(rig.cycle.data(), kCycleFrames, kInputs);
    const auto t1 = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
  }
  t_counting = false;
  state.counters["ns_per_read"] = benchmark::Counter(double(total) / double(state.iterations()));
  state.counters["frames_per_read"] = benchmark::Counter(double(got) / double(state.iterations()));
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (got != uint64_t(state.iterations()) * kCycleFrames) state.SkipWithError("short reads");
  if (t_allocations != 0) state.SkipWithError("read_frames allocated");
}
BENCHMARK(BM_StageboxRxReadFramesPerIoCycle18ch256f)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
