#pragma once
// The whole command line of kel-driver-cli: the chosen command run once, its exit status returned.
#include <ostream>

#include "cli/commands/command_table.h"
#include "cli/commands/driver_command_client.h"

namespace kel::cli {

// Runs the command that argv names (see choose_command) after answer_help_or_usage_error has had
// its say (--help gives 0, an unknown command or option 2) with out and err as standard output and
// error, send as the way to the driver, and dashboard, inspect and bundle as the commands built
// above this library; returns the process exit status. Commands this build does not have (a
// runner left empty) print "kel-driver-cli: <word> is not available in this build" to err and
// give 1.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const DriverCommandSender& send = send_driver_command, const DashboardRunner& dashboard = nullptr,
            const CommandRunner& inspect = nullptr, const CommandRunner& bundle = nullptr);

}  // namespace kel::cli
