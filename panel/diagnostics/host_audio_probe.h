#pragma once
// How punctually the computer runs audio work: the product's audio device driven briefly as a
// second client with each IO cycle's time recorded, or, where that cannot run, a timer loop that
// measures how late the thread wakes. Results are lateness samples in microseconds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "observation/selftest_report.h"
#include "platform/audio_hal_client.h"

namespace kel::driver::selftest {

// One short IO run of a device: its rate (not above 0 counts as 48000), buffer size (0: the
// nominal period is 1333333 ns) and the host time of each cycle.
using HostAudioIoRun = platform::AudioHalIoRun;

// Where the probe reaches the audio server; default_host_audio_access() gives kel-hal-host's socket.
struct HostAudioAccess {
  std::function<std::vector<platform::AudioHalDevice>()> devices;
  // Runs the named device for at most max_cycles cycles or time_limit_ms; no value when refused.
  std::function<std::optional<HostAudioIoRun>(const std::string& name, uint32_t max_cycles, int time_limit_ms)> io_run;
};

HostAudioAccess default_host_audio_access();

// Drives the first device whose name holds "Kelvane" or "Stagebox" (not while another client runs
// it) and fills samples with each cycle's lateness beyond one period; sets period_us from the
// device's rate and buffer. False (no samples) when no such device, it is busy, the run is refused
// or fewer than 8 cycles were seen.
bool run_host_audio_probe(std::vector<double>& samples, uint32_t& period_us, bool& hal_device_found,
                          std::string& hal_device_name, std::vector<uint32_t>& rates_tested_hz,
                          const std::function<bool()>& cancelled, const HostAudioAccess& access);

// The timer fallback: iterations periods (0 means 120) of period_us, each sample how late the
// wake-up came in microseconds; ends early when cancelled.
std::vector<double> run_timer_fallback(uint32_t iterations, uint32_t period_us, const std::function<bool()>& cancelled);

// Fills iterations, the jitter percentiles, the maximum and the stalls over budget_us from samples.
void fill_host_statistics(HostAudioProbeReport& report, const std::vector<double>& samples);

}  // namespace kel::driver::selftest
