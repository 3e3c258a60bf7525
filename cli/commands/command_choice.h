#pragma once
// Which command a command line asks for: decided from the first argument alone, so it can be
// checked without running anything.
#include <string>
#include <string_view>

#include "cli/commands/command_table.h"

namespace kel::cli {

struct CommandChoice {
  // The chosen row of cli_command_rows(); null for a first argument that is neither a command word
  // nor a channel count.
  const CliCommandRow* row = nullptr;
  // For the dashboard: the first argument, read as its channel count (empty when there is none).
  std::string channels_text;
};

// The command of an argument vector (argv[0] is the program): the first argument compared whole
// and case-sensitively with each row's word and aliases; no argument, an empty one or one made only
// of decimal digits is the row chosen by a channel count; any other word is unknown.
CommandChoice choose_command(int argc, const char* const* argv);

// The word of the chosen command, "unknown" when there is none.
std::string_view chosen_word(const CommandChoice& choice);

}  // namespace kel::cli
