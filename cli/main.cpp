// kel-driver-cli: commands to the KelvaneAudio driver, one command per run, and its live dashboard.
#include <unistd.h>

#include <iostream>

#include "cli/bundle/bundle_command.h"
#include "cli/commands/cli_runner.h"
#include "cli/commands/command_arguments.h"
#include "cli/commands/command_choice.h"
#include "cli/dashboard/dashboard_launch.h"
#include "cli/inspect/inspect_command.h"

int main(int argc, char** argv) {
  if (const auto early = kel::cli::answer_help_or_usage_error(argc, argv, std::cout, std::cerr)) return *early;
  if (kel::cli::choose_command(argc, argv).command == kel::cli::CliCommand::kBundle) {
    kel::cli::BundleCommandDeps deps;
    if (::isatty(STDERR_FILENO) == 1) deps.progress = &std::cerr;
    return kel::cli::run_bundle_command(argc, argv, std::cout, deps);
  }
  return kel::cli::run_cli(argc, argv, std::cout, std::cerr, kel::cli::send_driver_command, kel::bench::run_dashboard,
                           kel::cli::run_inspect_command);
}
