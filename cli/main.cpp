// kel-driver-cli: commands to the KelvaneAudio driver, one command per run, and its live dashboard.
#include <iostream>

#include "cli/bundle/bundle_command.h"
#include "cli/commands/cli_runner.h"
#include "cli/commands/command_choice.h"
#include "cli/dashboard/dashboard_launch.h"
#include "cli/inspect/inspect_command.h"

int main(int argc, char** argv) {
  if (kel::cli::choose_command(argc, argv).command == kel::cli::CliCommand::kBundle)
    return kel::cli::run_bundle_command(argc, argv, std::cout);
  return kel::cli::run_cli(argc, argv, std::cout, std::cerr, kel::cli::send_driver_command, kel::bench::run_dashboard,
                           kel::cli::run_inspect_command);
}
