/*
 * Plain value types that carry a run's results from the probes to the report writer, which turns
 * each section into a JSON object. They hold no logic, so whoever fills them must keep flags and
 * counts consistent. The ok flags start true, so a section nobody fills reads as passed.
 */
#pragma once
// The record one self-test run leaves: its preflight, the three probe sections, the verdict and the
// run's length.
#include <cstdint>
#include <string>
#include <vector>

#include "observation/network_burst_result.h"
#include "observation/prbs_loopback_result.h"
#include "observation/selftest_verdict.h"
#include "observation/host_os_audit.h"

namespace kel::driver::selftest {

// The defaults describe the timer fallback without a HAL device; a run that uses another mode must
// set probe_mode itself. The period is in whole microseconds, while budget and jitter are
// fractional and reach the report with one decimal.
struct HostAudioProbeReport {
  bool ok = true;
  std::string probe_mode = "scheduler_timer_fallback";
  bool hal_device_found = false;
  std::string hal_device_name;
  std::vector<uint32_t> rates_tested_hz;
  uint32_t period_us = 1333;
  uint32_t iterations = 0;
  double budget_us = 2500.0;
  double jitter_p50_us = 0;
  double jitter_p99_us = 0;
  double jitter_p999_us = 0;
  double jitter_max_us = 0;
  uint32_t stalls_over_budget = 0;
  uint64_t shm_callback_overruns = 0;
  double shm_max_callback_us = 0;
};

struct NetworkBurstReport {
  bool ok = true;
  std::vector<NetworkBurstResult> boxes;
};

// The local_ fields stand apart from the per-box results, which have their own lock, error and
// slip values.
struct PrbsBitExactReport {
  bool ok = true;
  bool local_ch0_locked = false;
  bool local_ch1_locked = false;
  uint64_t local_compared = 0;
  uint64_t local_errors = 0;
  int64_t local_slip = 0;
  std::vector<PrbsLoopbackResult> boxes;
};

// Defaults differ in direction: a box starts offline, yet with a matching build and a reachable
// mixer, so those two must be cleared explicitly.
struct PreflightBoxResult {
  std::string ip;
  std::string node;
  bool online = false;
  bool no_local_address = false;
  std::string build_stamp;
  bool build_match = true;
  uint64_t alsa_xruns = 0;
  uint64_t playback_xruns = 0;
  std::vector<std::string> diag_anomalies;
  std::string mixer_backend;
  bool mixer_reachable = true;
  std::vector<std::string> mixer_anomalies;
};

// Gathers what was found on the host and on each box; shm_pid stays 0 unless it is filled in.
struct SelfTestPreflight {
  bool ok = true;
  bool aborted_audio_active = false;
  bool log_found = false;
  std::string log_path;
  bool shm_present = false;
  uint32_t shm_pid = 0;
  bool shm_io_active = false;
  std::string driver_build_stamp;
  std::string panel_build_stamp;
  HostOsAudit host_os_audit;
  bool mixer_server_reachable = false;
  uint64_t mixer_server_xruns = 0;
  std::vector<std::string> mixer_server_reasons;
  std::vector<PreflightBoxResult> boxes;
};

struct SelfTestReport {
  SelfTestPreflight preflight;
  HostAudioProbeReport host_audio_probe;
  NetworkBurstReport network_burst_probe;
  PrbsBitExactReport prbs_bit_exact;
  SelfTestVerdict verdict;
  double duration_ms = 0;
};

}  // namespace kel::driver::selftest
