// links: kel_stagebox
// The stagebox transmit thread's turn for one IO cycle of 256 frames of 14 output channels at
// 48 kHz on a real UDP socket: the four 64-frame packets the IO thread's write leaves in the ring
// are transposed, cut into their 16 KEL2 datagrams (MTU 1500) and handed to the system, which
// delivers them over loopback to a socket standing in for the box. Only the turn is timed (manual
// time, minus the clock's own cost); the IO thread's write before it and the box's receive after
// it run untimed. Reports ns_per_cycle, datagrams_per_cycle (the box must get 16) and the heap
// allocations in the timed turns (allocs_in_loop, must be 0).
//
// Opens sockets: runs only inside tests/netns-run.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_manual_time.h"
#include "bench/bench_sandbox_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/stagebox/udp_stagebox_transport.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

namespace kd = kel::driver;
using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;

constexpr uint32_t kOutputs = 14;
constexpr uint32_t kCycleFrames = 256;
constexpr uint16_t kBoxPort = 6138;

uint64_t media_time(void*) { return 1'000'000; }

// The box's data socket on loopback; takes whatever the transport sends.
class LoopbackBox {
 public:
  LoopbackBox() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kBoxPort);
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackBox() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Takes every queued datagram; returns the audio ones (longer than a control record).
  uint64_t drain() {
    uint64_t audio = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n < 0) return audio;
      if (n > 64) ++audio;
    }
  }

 private:
  int fd_ = -1;
  uint8_t buffer_[9000];
};

void BM_StageboxTxTurnOnSocketPerIoCycle14ch256f(benchmark::State& state) {
  LoopbackBox box;
  if (!box.ok()) {
    state.SkipWithError("the box's socket could not be bound");
    return;
  }
  kd::StageboxTransportCollaborators c;
  c.manual = true;
  kd::UdpStageboxTransport t("127.0.0.1", kBoxPort, 6134, c);
  t.link().set_beacon_port(0);
  t.set_packet_frames(64);
  t.set_host_buffer_frames(kCycleFrames);
  kd::TransmitClockSource clock;
  clock.timestamp_mode = 2;
  clock.media_time = &media_time;
  t.sender().set_transmit_clock(clock);
  if (!t.start(48000, kCycleFrames)) {
    state.SkipWithError("the transport did not start");
    return;
  }
  t.set_claim(true);
  t.sender().turn();
  std::vector<float> cycle(size_t(kCycleFrames) * kOutputs);
  for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = float(i % 613) * 0.001f - 0.3f;
  box.drain();

  const int64_t overhead = clock_overhead_ns();
  int64_t total = 0;
  uint64_t received = 0;
  t_allocations = 0;
  for (auto _ : state) {
    t.write_frames(cycle.data(), kCycleFrames, kOutputs);
    t_counting = true;
    const auto t0 = Clock::now();
    t.sender().turn();
    const auto t1 = Clock::now();
    t_counting = false;
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
    received += box.drain();
  }
  t.stop();
  const double cycles = double(state.iterations());
  state.counters["ns_per_cycle"] = benchmark::Counter(double(total) / cycles);
  state.counters["datagrams_per_cycle"] = benchmark::Counter(double(received) / cycles);
  state.counters["allocs_in_loop"] = benchmark::Counter(double(t_allocations));
  if (received != uint64_t(state.iterations()) * 16) state.SkipWithError("the box did not get 16 datagrams per cycle");
  if (t_allocations != 0) state.SkipWithError("the transmit turn allocated");
}
BENCHMARK(BM_StageboxTxTurnOnSocketPerIoCycle14ch256f)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return kel::bench::run_in_sandbox("bench_stagebox_tx_socket", argc, argv); }
