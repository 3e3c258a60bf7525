#pragma once
// The box's diagnostics routes: its log text, diagnostics and mixer documents, the clock-anchor
// probe, and the scripted counters its telemetry reports.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/kel-box-emu/box_diag_options.h"

namespace kel::boxemu {

// The scripted values of the telemetry's box counters.
struct ScriptedTelemetryCounters {
  uint64_t alsa_xruns = 0;
  uint64_t read_errors = 0;
  uint64_t playback_xruns = 0;
  uint64_t device_reconnects = 0;
  uint64_t packets_lost = 0;
  uint64_t ber_errors = 0;
  uint64_t alsa_xruns_in_run = 0;  // reported only when not 0
  uint64_t hw_crc_errors = 0;
};

// A reply of one of these routes.
struct BoxDiagReply {
  int status = 200;
  std::string body;
};

class BoxDiagRoutes {
 public:
  struct Clocks {
    std::function<int64_t()> mono_ns;  // the box's monotonic clock
    std::function<int64_t()> wall_ms;  // its wall clock
  };
  // The options must outlive the routes; empty clocks take the system's. Times count from here.
  BoxDiagRoutes(const BoxDiagOptions& options, std::string node_name, Clocks clocks = {});

  // The reply for method and target (path and query) when one of these routes serves it.
  std::optional<BoxDiagReply> answer(const std::string& method, const std::string& target);
  // The telemetry's scripted counters, stepping those raised per telemetry request.
  ScriptedTelemetryCounters telemetry_request();

 private:
  void step_locked(bool mixer_route);
  std::string wall_iso(int64_t ms) const;

  const BoxDiagOptions& options_;
  const std::string node_;
  Clocks clocks_;
  std::mutex mutex_;
  kel::emu::ScriptedCounterValues scripted_;  // guarded by mutex_
};

}  // namespace kel::boxemu
