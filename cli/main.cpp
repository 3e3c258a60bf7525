// kel-driver-cli: commands to the KelvaneAudio driver, one command per run, and its live dashboard.
#include <unistd.h>

#include <iostream>

#include "cli/bundle/bundle_command.h"
#include "cli/commands/cli_runner.h"
#include "cli/dashboard/dashboard_launch.h"
#include "cli/inspect/inspect_command.h"

namespace {

// The bundle command, with its progress on standard error when that is a terminal.
int run_bundle(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  kel::cli::BundleCommandDeps deps;
  if (::isatty(STDERR_FILENO) == 1) deps.progress = &err;
  return kel::cli::run_bundle_command(argc, argv, out, deps);
}

}  // namespace

int main(int argc, char** argv) {
  return kel::cli::run_cli(argc, argv, std::cout, std::cerr, kel::cli::send_driver_command, kel::bench::run_dashboard,
                           kel::cli::run_inspect_command, run_bundle);
}
