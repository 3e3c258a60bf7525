#pragma once
// The dashboard's poller: the discovery peers and the driver's status reply become one metrics
// snapshot of the bench dashboard, every 200 ms while the driver answers and less and less often
// (up to every 2 s) while it does not.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "cli/commands/driver_command_client.h"
#include "cli/dashboard/bench_tui.h"
#include "common/discovery/discovery_beacon.h"

namespace kel::bench {

inline constexpr std::chrono::milliseconds kPollPeriod{200};
inline constexpr std::chrono::milliseconds kMaxPollBackoff{2000};

// The snapshot of one poll: the beacon's live peers (Server for kind 1, Driver for 2, Bench for the
// rest; port 5100) and the counters and online flag of the reply that send gives for "status"
// (offline with zero counters when it gives the empty text).
BenchTui::SystemMetrics poll_metrics(const DiscoveryBeacon& beacon, const cli::DriverCommandSender& send);

// The pause after a poll: 200 ms when the driver answered it; otherwise twice the pause before,
// from 200 ms up to 2 s.
std::chrono::milliseconds next_poll_pause(bool driver_answered, std::chrono::milliseconds previous);

// Waits out the pause between polls; stop() cuts the current and every later wait short.
class PollPause {
 public:
  // Waits pause long or until stop(); any thread may call stop().
  void wait(std::chrono::milliseconds pause);
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
};

// How the poller waits between polls (the pause from next_poll_pause).
using PollWait = std::function<void(std::chrono::milliseconds)>;

// The poller thread's body: while *running, polls into dashboard->update_metrics, then waits the
// pause next_poll_pause gives through wait (null: a plain sleep).
void poll_loop_with_wait(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
                         const cli::DriverCommandSender& send, const PollWait& wait);

// The same with plain sleeps between the polls.
void poll_loop(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
               const cli::DriverCommandSender& send = cli::send_driver_command);

}  // namespace kel::bench
