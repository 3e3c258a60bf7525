#pragma once
// The whole command line of kel-driver-cli: the chosen command run once, its exit status returned.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/commands/driver_command_client.h"

namespace kel::cli {

// The help text: twelve lines, each ended by a line feed.
std::string_view cli_help_text();

// Runs the dashboard for its argument (empty: none) with err as standard error; returns the exit
// status.
using DashboardRunner = std::function<int(const std::string& argument, std::ostream& err)>;

// Runs a command that lives outside this library with the whole argument vector, out and err;
// returns the exit status.
using CommandRunner = std::function<int(int argc, const char* const* argv, std::ostream& out, std::ostream& err)>;

// Runs the command that argv names (see choose_command) after answer_help_or_usage_error has had
// its say (--help gives 0, an unknown command or option 2) with out and err as standard output and
// error, send as the way to the driver and dashboard for the dashboard; returns the process exit
// status; inspect runs through inspect. Commands this build does not have (and the dashboard or
// inspect without a runner) print "kel-driver-cli: <word> is not available in this build" to err
// and give 1.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const DriverCommandSender& send = send_driver_command, const DashboardRunner& dashboard = nullptr,
            const CommandRunner& inspect = nullptr);

}  // namespace kel::cli
