#pragma once
// The answer to --help, an unknown command or an unknown option, settled from the command table
// before anything runs.
#include <optional>
#include <ostream>

#include "cli/commands/command_exit.h"

namespace kel::cli {

// Settles --help and usage errors for argv before the command runs: --help or -h among the
// command's arguments prints its usage to out and gives 0; an unknown command word, an unknown
// option or an option without its value prints what was wrong and the usage to err and gives 2;
// no value when the command should run.
std::optional<int> answer_help_or_usage_error(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);

}  // namespace kel::cli
