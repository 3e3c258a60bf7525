#pragma once
// The self-test's first stage: what the panel can see without touching the audio path (driver
// build and IO state, driver log, host audit, mixer server health, each box's answers and
// counters), and the box targets made from the discovered stageboxes.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "common/net/up_interface_list.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "panel/diagnostics/selftest_config.h"
#include "observation/selftest_report.h"

namespace kel::driver::selftest {

// What the preflight hands to the later stages.
struct PreflightOutcome {
  std::vector<BoxTarget> targets;
  std::optional<TelemetrySnapshot> snapshot;
};

// One target per discovered stagebox, in order, port 5106; no_local_address when the address
// parses, is not 0.0.0.0 or in 127/8, and no interface's subnet holds it.
std::vector<BoxTarget> default_box_targets(const std::vector<BeaconPeer>& boxes,
                                           const std::vector<net::Ipv4InterfaceAddress>& interfaces);

// Whether a snapshot stamped at wall_ms counts as current at now_ms: 0, in the future or less
// than 5000 ms old.
bool telemetry_is_fresh(uint64_t wall_ms, int64_t now_ms);

// Fills report.preflight (now_ms: the system clock in milliseconds) and returns the targets and
// the telemetry snapshot; cancelled (may be empty) ends the box loop early. Never fails.
PreflightOutcome run_preflight(const SelfTestConfig& config, SelfTestReport& report,
                               const std::function<bool()>& cancelled, int64_t now_ms);

}  // namespace kel::driver::selftest
