/*
 * Measures how late periodic audio work runs on this computer. One path finds a matching audio
 * device and times a short IO run of it; the other sleeps to a series of steady-clock deadlines
 * and needs no device. Both yield a vector of lateness samples, which fill_host_statistics reduces
 * to percentiles, a maximum and a stall count. Choosing between the paths is left to the caller.
 */
#include "panel/diagnostics/host_audio_probe.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "panel/diagnostics/probe_support.h"

namespace kel::driver::selftest {
namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

HostAudioAccess default_host_audio_access() {
  HostAudioAccess access;
  access.devices = [] { return platform::query_audio_hal_devices(platform::audio_hal_socket_path()); };
  // A limit of 0 or below becomes 1 ms; cast as it is, a negative one would turn into a huge
  // unsigned value.
  access.io_run = [](const std::string& name, uint32_t max_cycles, int time_limit_ms) {
    return platform::run_audio_hal_io(platform::audio_hal_socket_path(), name, max_cycles,
                                      static_cast<uint32_t>(std::max(time_limit_ms, 1)));
  };
  return access;
}

bool run_host_audio_probe(std::vector<double>& samples, uint32_t& period_us, bool& hal_device_found,
                          std::string& hal_device_name, std::vector<uint32_t>& rates_tested_hz,
                          const std::function<bool()>& cancelled, const HostAudioAccess& access) {
  // Cleared before the first exit, so a false return leaves no results of an earlier probe;
  // period_us keeps the caller's value until an IO run returns one.
  samples.clear();
  hal_device_found = false;
  hal_device_name.clear();
  rates_tested_hz.clear();
  if (!access.devices || !access.io_run) return false;
  const std::vector<platform::AudioHalDevice> devices = access.devices();
  auto it = std::find_if(devices.begin(), devices.end(), [](const platform::AudioHalDevice& d) {
    return d.name.find("Kelvane") != std::string::npos || d.name.find("Stagebox") != std::string::npos;
  });
  if (it == devices.end()) return false;
  hal_device_found = true;
  hal_device_name = it->name;
  if (it->running) return false;  // another client (a DAW) has it: leave it alone
  if (cancelled && cancelled()) return false;

  std::optional<HostAudioIoRun> run = access.io_run(it->name, 64, 140);
  if (!run) return false;
  const double rate = run->rate > 0 ? run->rate : 48000.0;
  const double period_ns = run->buffer_frames == 0 ? 1333333.0 : double(run->buffer_frames) * 1e9 / rate;
  // Set before the cycle count is checked, so a run too short to judge still reports its period:
  // 256 frames at 48000 Hz give 5333.
  period_us = static_cast<uint32_t>(std::lround(period_ns / 1000.0));
  const std::vector<uint64_t>& t = run->cycle_ns;
  if (t.size() < 8) return false;
  rates_tested_hz.push_back(static_cast<uint32_t>(std::lround(rate)));
  for (size_t i = 1; i < t.size(); ++i) {
    // A stamp that does not advance is skipped, since the unsigned difference would wrap. With
    // that 5333 us period, a 6000 us gap gives about 667 and an early cycle 0.
    if (t[i] <= t[i - 1]) continue;
    samples.push_back(std::max(0.0, (double(t[i] - t[i - 1]) - period_ns) / 1000.0));
  }
  return !samples.empty();
}

std::vector<double> run_timer_fallback(uint32_t iterations, uint32_t period_us, const std::function<bool()>& cancelled) {
  const uint32_t n = iterations == 0 ? 120 : iterations;
  const int64_t period_ns = int64_t(period_us) * 1000;
  std::vector<double> samples;
  samples.reserve(n);
  int64_t deadline = monotonic_ns() + period_ns;
  for (uint32_t i = 0; i < n; ++i) {
    if (cancelled && cancelled()) break;
    timespec until{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    const int64_t now = monotonic_ns();
    samples.push_back(std::max<double>(0.0, double(now - deadline) / 1000.0));
    // With a 1000 us period, waking 400 us late keeps the next deadline on its grid; waking 2500
    // us late finds it already past, so the schedule restarts from now.
    deadline += period_ns;
    if (now > deadline) deadline = now + period_ns;  // no catch-up bursts
  }
  return samples;
}

// budget_us must be set beforehand, as stalls are the samples strictly above it; without samples
// only iterations is written.
void fill_host_statistics(HostAudioProbeReport& report, const std::vector<double>& samples) {
  report.iterations = static_cast<uint32_t>(samples.size());
  if (samples.empty()) return;
  report.jitter_p50_us = percentile(samples, 0.5);
  report.jitter_p99_us = percentile(samples, 0.99);
  report.jitter_p999_us = percentile(samples, 0.999);
  report.jitter_max_us = *std::max_element(samples.begin(), samples.end());
  report.stalls_over_budget =
      static_cast<uint32_t>(std::count_if(samples.begin(), samples.end(), [&](double s) { return s > report.budget_us; }));
}

}  // namespace kel::driver::selftest
