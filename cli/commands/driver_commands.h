#pragma once
// The two small driver commands, status and set-ip, and the dashboard's way of sending commands.
#include <cstdint>
#include <functional>
#include <ostream>

#include "cli/commands/driver_command_client.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::cli {

// Where status looks when the IPC port is silent: the telemetry page and the wall clock.
struct DriverPageSource {
  // Fills the page; false when there is none. Empty: the page at its usual path.
  std::function<bool(driver::TelemetrySnapshot& page)> read_page;
  // Milliseconds since 1970. Empty: the system clock.
  std::function<int64_t()> wall_ms;
};

// Asks the driver for its status and prints the reply to out; when nobody answers but the
// telemetry page shows a live driver, says it runs without its bridge and prints the page's
// figures, else that nobody answered. Returns the exit status, 0 in every case.
int run_status_command(std::ostream& out, const DriverCommandSender& send, const DriverPageSource& page = {});

// set-ip <IPv4 address> from the argument vector (argv[0] the program, argv[1] the command word):
// sends "set_ip <address>" and prints the outcome to out. Returns 1, sending nothing, when the
// address is missing (usage on out) or is not a dotted IPv4 address (error and usage on err); 1
// when no driver answered or when its reply does not show the address as its server_ip (the
// reason on err); 0 when it does.
int run_set_ip_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                       const DriverCommandSender& send);

// The dashboard's command callback: sends a command text with send and returns the reply, or
// "Driver IPC: no response (is coreaudiod running?)" when the reply is empty.
DriverCommandSender dashboard_command_callback(DriverCommandSender send = send_driver_command);

}  // namespace kel::cli
