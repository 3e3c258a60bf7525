#pragma once
// What a self-test run is told: the boxes to test, optional hooks that replace its built-in steps
// (tests and the panel give them), where reports go and the numeric settings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/telemetry/telemetry_snapshot.h"
#include "observation/network_burst_result.h"
#include "observation/host_os_audit.h"
#include "observation/http_reply.h"

namespace kel::driver::selftest {

// One stagebox to test.
struct BoxTarget {
  std::string ip;
  std::string name;
  uint16_t port = 5106;
  bool no_local_address = false;  // no up local IPv4 interface has the box in its subnet
};

using BoxFetchHook = std::function<std::optional<std::string>(const BoxTarget&, uint16_t port)>;
using BoxPostHook =
    std::function<std::optional<HttpReply>(const BoxTarget&, uint16_t port, const std::string& path, int timeout_ms)>;
using PrbsFrameObserver = std::function<void(const float* samples, uint32_t frames, uint16_t channels)>;

struct SelfTestConfig {
  std::function<std::vector<BoxTarget>()> box_targets;
  BoxFetchHook fetch_telemetry;
  BoxFetchHook fetch_diag;
  BoxFetchHook fetch_mixer;
  BoxPostHook box_post;
  std::function<std::optional<std::string>()> mixer_snapshot;
  std::function<std::optional<TelemetrySnapshot>()> telemetry_snapshot;
  std::function<HostOsAudit()> host_audit;
  std::function<std::vector<double>()> host_audio_samples;
  std::function<NetworkBurstResult(const BoxTarget&)> network_burst;
  PrbsFrameObserver prbs_frame_observer;

  std::string driver_log_path;  // empty: looked up at each run
  std::string report_dir;       // empty: no report file is written
  uint32_t period_us = 1333;
  uint32_t iterations = 120;
  double budget_us = 2500.0;
  uint32_t burst_packets = 64;
  uint32_t burst_payload_bytes = 1184;
  uint32_t prbs_frames = 4096;
};

}  // namespace kel::driver::selftest
