/*
 * Checks the channel argument and the terminal, then runs the dashboard beside a discovery beacon
 * and a polling thread. The calling thread waits in waitUntilStopped while the poller works on the
 * beacon and the dashboard through pointers. Shutdown therefore ends the poller first, then the
 * beacon.
 */
#include "cli/dashboard/dashboard_launch.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "cli/commands/command_exit.h"
#include "cli/commands/driver_commands.h"
#include "cli/dashboard/bench_poller.h"
#include "cli/dashboard/bench_tui.h"
#include "cli/dashboard/terminal_screen.h"
#include "common/discovery/discovery_beacon.h"

namespace kel::bench {

std::optional<unsigned> dashboard_channel_count(const std::string& argument) {
  if (argument.empty()) return kDefaultDashboardChannels;
  unsigned long value = 0;
  try {
    value = std::stoul(argument, nullptr, 10);
  } catch (const std::invalid_argument&) {
    return kDefaultDashboardChannels;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
  // stoul takes "-1" as the largest number: out of range like any other count above the bound.
  if (value > kMaxDashboardChannels) return std::nullopt;
  // The bound checked above makes this narrowing lossless.
  return static_cast<unsigned>(value);
}

int run_dashboard(const std::string& argument, std::ostream& err) {
  const std::optional<unsigned> channels = dashboard_channel_count(argument);
  if (!channels) return cli::end_command(err, "Usage: kel-driver-cli [channels]  (0 to 256 channels)\n");
  if (!::isatty(0) || !::isatty(1)) return cli::end_command(err, "kel-driver-cli: the dashboard needs a terminal\n");

  kel::term::use_utf8_characters();
  BenchTui dashboard;
  dashboard.start(*channels);
  dashboard.set_command(cli::dashboard_command_callback());
  DiscoveryBeacon beacon("kel-driver-cli", 2, 0, 0);
  beacon.start(6163);  // without the port the dashboard runs with no peers

  std::atomic<bool> polling{true};
  // Captured by reference in the poller's wait function, so it must outlive that thread.
  PollPause pause;
  std::thread poller(poll_loop_with_wait, &polling, &beacon, &dashboard, cli::DriverCommandSender(cli::send_driver_command),
                     PollWait([&pause](std::chrono::milliseconds ms) { pause.wait(ms); }));
  dashboard.waitUntilStopped();

  // The flag is cleared before the wait is ended, so a poller that wakes finds it already false.
  // The join comes before beacon.stop() and before the locals it points to are destroyed.
  polling.store(false);
  pause.stop();
  poller.join();
  beacon.stop();
  return cli::kExitOk;
}

}  // namespace kel::bench
