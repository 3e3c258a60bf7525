#pragma once
// The dashboard's poller: every 200 ms the discovery peers and the driver's status reply become
// one metrics snapshot of the bench dashboard.
#include <atomic>
#include <chrono>

#include "cli/commands/driver_command_client.h"
#include "cli/dashboard/bench_tui.h"
#include "common/discovery/discovery_beacon.h"

namespace kel::bench {

inline constexpr std::chrono::milliseconds kPollPeriod{200};

// The snapshot of one poll: the beacon's live peers (Server for kind 1, Driver for 2, Bench for the
// rest; port 5100) and the counters and online flag of the reply that send gives for "status"
// (offline with zero counters when it gives the empty text).
BenchTui::SystemMetrics poll_metrics(const DiscoveryBeacon& beacon, const cli::DriverCommandSender& send);

// The poller thread's body: while *running, polls into dashboard->update_metrics, then sleeps 200 ms.
void poll_loop(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
               const cli::DriverCommandSender& send = cli::send_driver_command);

}  // namespace kel::bench
