// kel-driver-cli: commands to the KelvaneAudio driver, one command per run, and its live dashboard.
#include <iostream>

#include "cli/commands/cli_runner.h"
#include "cli/dashboard/dashboard_launch.h"

int main(int argc, char** argv) {
  return kel::cli::run_cli(argc, argv, std::cout, std::cerr, kel::cli::send_driver_command, kel::bench::run_dashboard);
}
