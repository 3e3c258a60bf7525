// links: kel_stagebox
// Cost of one IO cycle of the default stagebox device (ReadInput of 18 channels, then WriteMix of 14
// channels, 256 frames each, with the cycle's sample time) on its real UDP transport without sockets
// (fake socket layer, every datagram swallowed by the send hook), against a memcpy of the same bytes
// (18 x 256 and 14 x 256 floats) timed the same way in the same run. A transmit thread runs the
// transport's own loop (turn, then wait for work); before every timed cycle it has drained the
// output ring and gone back to sleep, as between two real cycles. Both threads take the real-time
// policy the audio server's IO thread and the transport's threads take (rt_thread says when the
// system refuses it). Between two timed cycles the box's side pushes one cycle of 64-frame input
// blocks into the playout, so the input level sits at its setpoint; only the device's two calls are
// timed (manual time, per cycle, minus the clock's own cost); cycle_p50_ns and cycle_p90_ns give the
// median and the 90th percentile of the cycles.
//
// BM_StageboxIoCycle18in14out256f runs the cycles at the pace of a real IO thread (one every
// 256 frames at 48 kHz, each after a sleep until its due time), after 48 untimed cycles at that pace:
// the transmit thread has learned the pace and naps until just after each write is due, so the
// write's wake finds it napping and makes no system call (wakes_per_cycle, the semaphore posts per
// cycle, near 0). BM_StageboxIoCycleBackToBack18in14out256f runs the cycles as fast as the sender
// drains them (no steady pace to learn): each write finds the sender in its flagged wait and posts
// (wakes_per_cycle 1), the cost of the fallback. Reports ns_per_cycle (the target is at most 5 us
// for the paced cycles), memcpy_ns, cycle_vs_memcpy, the split into read_ns and write_ns, and
// allocs_in_cycles, underruns and tx_full_dropped (all must be 0). The paced benchmarks also give
// cycle_p99_ns, and cycle_p99_without_wake_ns over the cycles whose write posted no wake
// (cycles_with_wake counts the others).
//
// BM_StageboxIoCycleUnderLoad18in14out256f is the paced run beside a background load of two busy
// threads per core this process may run on (normal priority, each walking its own 4 MiB so that it
// also takes the caches, as a build does); its target is cycle_p99_ns at most 10 us. In both paced
// runs each cycle is set beside a cold memcpy of the cycle's bytes timed in the same turn, just
// before the cycle, from buffers nothing touched since the turn before (the sleep between cycles
// lets other work evict them): memcpy_cold_p50_ns, memcpy_cold_p99_ns and
// cycle_p99_vs_cold_memcpy_p99. A fourth benchmark times the output gain ramp alone, the largest
// part of the write.
//
// Runs only inside tests/netns-run: the device opens its event socket, and the sandbox keeps the
// device's telemetry page, tuning file and log out of the real /tmp and home.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_block_feeder.h"
#include "bench/bench_manual_time.h"
#include "bench/bench_sandbox_main.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/core/driver_log.h"
#include "driver/stagebox/output_gain_ramp.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/transport_thread_budget.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "platform/rt_thread.h"
#include "tests/driver/stagebox/transport_test_support.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;
using kel::driver::StageboxDevice;
using kel::driver::TransportThreadBudget;
using kel::driver::UdpStageboxTransport;

constexpr uint32_t kInputs = 18;
constexpr uint32_t kOutputs = 14;
constexpr uint32_t kFrames = 256;

// The box's capture: a 16-frame saw per block plus a small step per channel.
float capture_sample(uint32_t frame, uint32_t channel) {
  return 0.01f * float(frame % 16) + 0.001f * float(channel);
}

// A device on a manual transport, with IO started by one client.
struct CycleRig {
  kel::test::ManualRig transport_rig;
  std::unique_ptr<kel::driver::DriverLog> log;
  UdpStageboxTransport* transport = nullptr;
  std::unique_ptr<StageboxDevice> device;

  explicit CycleRig(const std::string& log_path) {
    kel::driver::DriverLog::Options o;
    o.path = log_path;
    o.start_writer = false;
    log = std::make_unique<kel::driver::DriverLog>(o);
    auto t = transport_rig.make("10.0.0.9", 6138, 6134);
    transport = t.get();
    transport->link().set_beacon_port(0);
    kel::driver::StageboxDeviceCollaborators c;
    c.log = log.get();
    device = std::make_unique<StageboxDevice>(0, kel::driver::StageboxObjectIds::for_slot(0), std::move(t), c);
  }
  ~CycleRig() {
    device->force_stop();
    log->drain();
  }
};

std::string g_sandbox_dir;

constexpr int64_t kCyclePeriodNs = int64_t(kFrames) * 1'000'000'000 / 48000;
constexpr int kPacedWarmupCycles = 48;

// Busy threads at normal priority, two per core this process may run on, until the object goes.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    threads_ = 2 * std::max(cores, 1);
    for (int i = 0; i < threads_; ++i) {
      workers_.emplace_back([this] {
        std::vector<uint64_t> walk(size_t(4) << 17, 1);  // 4 MiB
        uint64_t sum = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (size_t j = 0; j < walk.size(); j += 8) {
            sum += walk[j];
            walk[j] = sum;
          }
        }
        benchmark::DoNotOptimize(sum);
      });
    }
  }
  ~BackgroundLoad() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& w : workers_) w.join();
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  int threads() const { return threads_; }

 private:
  std::atomic<bool> stop_{false};
  int threads_ = 0;
  std::vector<std::thread> workers_;
};

int64_t percentile(std::vector<int64_t> values, size_t per_hundred) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * per_hundred / 100)];
}

enum class Pace : uint8_t { kBackToBack, kPaced, kPacedUnderLoad };

void run_io_cycles(benchmark::State& state, Pace pace) {
  const bool paced = pace != Pace::kBackToBack;
  std::unique_ptr<BackgroundLoad> load;
  if (pace == Pace::kPacedUnderLoad) load = std::make_unique<BackgroundLoad>();
  CycleRig rig(g_sandbox_dir + "/bench_driver.log");
  if (rig.device->start_client(1) != 0) {
    state.SkipWithError("IO did not start on the manual transport");
    return;
  }
  UdpStageboxTransport& t = *rig.transport;
  StageboxDevice& d = *rig.device;
  kel::bench::BlockFeeder box(uint16_t(kInputs), t.playout().slice_channels(), 1000, capture_sample);
  std::vector<float> in(size_t(kInputs) * kFrames);
  std::vector<float> out(size_t(kOutputs) * kFrames);
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.25f * float(int(i % 7) - 3) / 3.0f;
  std::vector<float> mix = out;

  // Silent priming, the start alignment, then steady cycles.
  double sample_time = 0.0;
  auto one_cycle = [&] {
    d.count_io_op();
    d.read_input(in.data(), kFrames, sample_time);
    d.write_mix(out.data(), kFrames, sample_time);
    sample_time += kFrames;
  };
  one_cycle();
  for (int i = 0; i < 64; ++i) {
    box.send_frames(t.playout(), kFrames);
    std::memcpy(out.data(), mix.data(), out.size() * sizeof(float));
    one_cycle();
    t.sender().turn();
  }
  const uint64_t underruns0 = d.underruns();
  const uint64_t full0 = t.sender().ring().full_dropped_samples();
  const int64_t overhead = clock_overhead_ns();

  // The transmit thread: the transport's loop of turns and waits.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    kel::platform::set_current_thread_realtime(TransportThreadBudget::kPeriodNs,
                                               TransportThreadBudget::kComputationNs,
                                               TransportThreadBudget::kPeriodNs);
    while (!stop.load(std::memory_order_acquire)) {
      const uint64_t ticket = t.sender().ticket();
      t.sender().wait(t.sender().turn(), ticket);
    }
  });
  // Until the sender has taken the cycle's packets and sleeps again (polled with short sleeps: a
  // real-time thread that spins would starve the machine's other work).
  const uint32_t packet_samples = t.packet_frames() * kOutputs;
  auto sender_idle = [&] {
    while (t.sender().ring().fill_samples() >= packet_samples || !t.sender().asleep()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  sender_idle();
  // The IO thread as the audio server runs it; back to the normal policy after the timed cycles.
  sched_param normal_param{};
  int normal_policy = SCHED_OTHER;
  pthread_getschedparam(pthread_self(), &normal_policy, &normal_param);
  const bool realtime = kel::platform::set_current_thread_realtime(5'333'333, 5'333'333 / 4, 5'333'333 / 2);
  // A paced IO thread sleeps until each cycle is due, as one woken by the hardware.
  auto due = std::chrono::steady_clock::now();
  auto until_due = [&] {
    if (!paced) return;
    due += std::chrono::nanoseconds(kCyclePeriodNs);
    std::this_thread::sleep_until(due);
  };
  if (paced) {
    for (int i = 0; i < kPacedWarmupCycles; ++i) {
      box.send_frames(t.playout(), kFrames);
      std::memcpy(out.data(), mix.data(), out.size() * sizeof(float));
      one_cycle();
      sender_idle();
      until_due();
    }
  }
  const uint64_t posts0 = t.sender().wake_posts();
  std::vector<int64_t> each_cycle;
  each_cycle.reserve(size_t(state.max_iterations));
  // The cold reference: the cycle's bytes in the same two pieces, from and to buffers of their own.
  std::vector<float> cold_in_src(in.size(), 0.5f), cold_in(in.size());
  std::vector<float> cold_out_src(out.size(), 0.25f), cold_out(out.size());
  std::vector<int64_t> each_cold;
  each_cold.reserve(size_t(state.max_iterations));
  // The cycles whose write found the sender awake or asleep in its wait and posted its wake (a
  // system call), and the others.
  std::vector<int64_t> each_quiet;
  each_quiet.reserve(size_t(state.max_iterations));
  uint64_t posted_cycles = 0;

  uint64_t cycles = 0;
  int64_t cycle_ns = 0, read_ns = 0, write_ns = 0;
  float sink = 0.0f;
  t_allocations = 0;
  for (auto _ : state) {
    if (paced && each_cold.size() < each_cold.capacity()) {
      const auto a = Clock::now();
      std::memcpy(cold_in.data(), cold_in_src.data(), cold_in.size() * sizeof(float));
      benchmark::ClobberMemory();
      const auto b = Clock::now();
      std::memcpy(cold_out.data(), cold_out_src.data(), cold_out.size() * sizeof(float));
      benchmark::ClobberMemory();
      const auto c = Clock::now();
      each_cold.push_back(std::max<int64_t>(0, ns_between(a, b) - overhead) +
                          std::max<int64_t>(0, ns_between(b, c) - overhead));
    }
    box.send_frames(t.playout(), kFrames);
    std::memcpy(out.data(), mix.data(), out.size() * sizeof(float));
    d.count_io_op();
    const uint64_t posts_before = t.sender().wake_posts();
    t_counting = true;
    const auto t0 = Clock::now();
    d.read_input(in.data(), kFrames, sample_time);
    const auto t1 = Clock::now();
    d.write_mix(out.data(), kFrames, sample_time);
    const auto t2 = Clock::now();
    t_counting = false;
    sample_time += kFrames;
    const int64_t r = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    const int64_t w = std::max<int64_t>(0, ns_between(t1, t2) - overhead);
    state.SetIterationTime(double(r + w) * 1e-9);
    read_ns += r;
    write_ns += w;
    cycle_ns += r + w;
    if (each_cycle.size() < each_cycle.capacity()) each_cycle.push_back(r + w);
    if (t.sender().wake_posts() != posts_before) {
      ++posted_cycles;
    } else if (each_quiet.size() < each_quiet.capacity()) {
      each_quiet.push_back(r + w);
    }
    ++cycles;
    sink += in[in.size() - 1];
    sender_idle();
    until_due();
  }
  benchmark::DoNotOptimize(sink);
  const uint64_t allocations = t_allocations;
  const uint64_t wakes = t.sender().wake_posts() - posts0;
  pthread_setschedparam(pthread_self(), normal_policy, &normal_param);
  stop.store(true, std::memory_order_release);
  sender.join();  // within one idle wait

  // The memcpy limit: the same bytes in the same two pieces, timed the same way (two clock pairs).
  std::vector<float> in_src(in.size(), 0.5f), out_dst(out.size());
  int64_t copy_ns = 0;
  const int copies = 4000;
  for (int i = 0; i < copies; ++i) {
    in_src[size_t(i) % in_src.size()] = float(i);
    const auto a = Clock::now();
    std::memcpy(in.data(), in_src.data(), in.size() * sizeof(float));
    benchmark::ClobberMemory();
    const auto b = Clock::now();
    std::memcpy(out_dst.data(), mix.data(), out.size() * sizeof(float));
    benchmark::ClobberMemory();
    const auto c = Clock::now();
    copy_ns += std::max<int64_t>(0, ns_between(a, b) - overhead) + std::max<int64_t>(0, ns_between(b, c) - overhead);
  }
  benchmark::DoNotOptimize(out_dst.data());
  const double per_cycle = cycles ? double(cycle_ns) / double(cycles) : 0.0;
  const double memcpy_ns = double(copy_ns) / copies;

  state.SetBytesProcessed(int64_t(cycles * (in.size() + out.size()) * sizeof(float)));
  state.counters["ns_per_cycle"] = benchmark::Counter(per_cycle);
  state.counters["read_ns"] = benchmark::Counter(cycles ? double(read_ns) / double(cycles) : 0.0);
  state.counters["write_ns"] = benchmark::Counter(cycles ? double(write_ns) / double(cycles) : 0.0);
  if (!each_cycle.empty()) {
    state.counters["cycle_p50_ns"] = benchmark::Counter(double(percentile(each_cycle, 50)));
    state.counters["cycle_p90_ns"] = benchmark::Counter(double(percentile(each_cycle, 90)));
    if (paced) {
      state.counters["cycle_p99_ns"] = benchmark::Counter(double(percentile(each_cycle, 99)));
      state.counters["cycle_p99_without_wake_ns"] = benchmark::Counter(double(percentile(each_quiet, 99)));
      state.counters["cycles_with_wake"] = benchmark::Counter(double(posted_cycles));
    }
  }
  if (!each_cold.empty()) {
    const int64_t cold99 = percentile(each_cold, 99);
    state.counters["memcpy_cold_p50_ns"] = benchmark::Counter(double(percentile(each_cold, 50)));
    state.counters["memcpy_cold_p99_ns"] = benchmark::Counter(double(cold99));
    state.counters["cycle_p99_vs_cold_memcpy_p99"] =
        benchmark::Counter(cold99 > 0 ? double(percentile(each_cycle, 99)) / double(cold99) : 0.0);
  }
  if (load) state.counters["load_threads"] = benchmark::Counter(double(load->threads()));
  state.counters["memcpy_ns"] = benchmark::Counter(memcpy_ns);
  state.counters["cycle_vs_memcpy"] = benchmark::Counter(memcpy_ns > 0.0 ? per_cycle / memcpy_ns : 0.0);
  state.counters["clock_overhead_ns"] = benchmark::Counter(double(overhead));
  state.counters["realtime"] = benchmark::Counter(realtime ? 1.0 : 0.0);
  state.counters["wakes_per_cycle"] = benchmark::Counter(cycles ? double(wakes) / double(cycles) : 0.0);
  state.counters["allocs_in_cycles"] = benchmark::Counter(double(allocations));
  state.counters["underruns"] = benchmark::Counter(double(d.underruns() - underruns0));
  state.counters["tx_full_dropped"] = benchmark::Counter(double(t.sender().ring().full_dropped_samples() - full0));
  if (allocations != 0) state.SkipWithError("the IO cycle allocated");
  if (d.underruns() != underruns0) state.SkipWithError("an input read came back short");
  if (t.sender().ring().full_dropped_samples() != full0) state.SkipWithError("the transmit ring overflowed");
}

void BM_StageboxIoCycle18in14out256f(benchmark::State& state) { run_io_cycles(state, Pace::kPaced); }
// 600 cycles at the real pace: 3.2 s.
BENCHMARK(BM_StageboxIoCycle18in14out256f)->UseManualTime()->Iterations(600)->Repetitions(3);

void BM_StageboxIoCycleBackToBack18in14out256f(benchmark::State& state) { run_io_cycles(state, Pace::kBackToBack); }
BENCHMARK(BM_StageboxIoCycleBackToBack18in14out256f)->UseManualTime();

void BM_StageboxIoCycleUnderLoad18in14out256f(benchmark::State& state) {
  run_io_cycles(state, Pace::kPacedUnderLoad);
}
// 1500 cycles at the real pace (8 s), so that the 99th percentile stands on 15 cycles.
BENCHMARK(BM_StageboxIoCycleUnderLoad18in14out256f)->UseManualTime()->Iterations(1500)->Repetitions(3);

// Part of the write path on its own: the output gain ramp over one 14-channel 256-frame mix at unity
// volume (the common case), timed the same way. Its per-frame glide is a serial chain of float
// operations that runs even when the gain already sits at its target.
void BM_OutputGainRampUnity14ch256f(benchmark::State& state) {
  kel::driver::StageboxOutputGain gain;
  std::vector<float> mix(size_t(kOutputs) * kFrames, 0.25f);
  const int64_t overhead = clock_overhead_ns();
  int64_t total = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    kel::driver::OutputGainRamp::apply(gain, mix.data(), kFrames, kOutputs);
    const auto t1 = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    total += ns;
    ++calls;
  }
  benchmark::DoNotOptimize(mix.data());
  state.counters["ns_per_call"] = benchmark::Counter(calls ? double(total) / double(calls) : 0.0);
}
BENCHMARK(BM_OutputGainRampUnity14ch256f)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  g_sandbox_dir = kel::bench::sandbox_dir();
  return kel::bench::run_in_sandbox("bench_stagebox_io_cycle", argc, argv);
}
