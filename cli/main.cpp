// kel-driver-cli: commands to the KelvaneAudio driver, one command per run.
#include <iostream>

#include "cli/commands/cli_runner.h"

int main(int argc, char** argv) { return kel::cli::run_cli(argc, argv, std::cout, std::cerr); }
