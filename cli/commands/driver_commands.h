#pragma once
// The two small driver commands, status and set-ip, and the dashboard's way of sending commands.
#include <ostream>

#include "cli/commands/driver_command_client.h"

namespace kel::cli {

// Asks the driver for its status and prints the reply (or that nobody answered) to out; returns
// the exit status, 0 either way.
int run_status_command(std::ostream& out, const DriverCommandSender& send);

// set-ip <IPv4 address> from the argument vector (argv[0] the program, argv[1] the command word):
// sends "set_ip <address>" and prints the outcome to out. Returns 1, sending nothing, when the
// address is missing (usage on out) or is not a dotted IPv4 address (error and usage on err); 1
// when no driver answered; else 0.
int run_set_ip_command(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                       const DriverCommandSender& send);

// The dashboard's command callback: sends a command text with send and returns the reply, or
// "Driver IPC: no response (is coreaudiod running?)" when the reply is empty.
DriverCommandSender dashboard_command_callback(DriverCommandSender send = send_driver_command);

}  // namespace kel::cli
