#pragma once
// Which command a command line asks for: decided from the first argument alone, so it can be
// checked without running anything.
#include <string>

namespace kel::cli {

enum class CliCommand {
  kDashboard,
  kSetIp,
  kInspect,
  kBundle,
  kStatus,
  kStageboxListen,
  kStageboxPull,
  kHelp,
  kUnknown,  // a first argument that is neither a command word nor a channel count
};

struct CommandChoice {
  CliCommand command = CliCommand::kDashboard;
  // For the dashboard: the first argument, read as its channel count (empty when there is none).
  std::string channels_text;

  bool operator==(const CommandChoice&) const = default;
};

// The command of an argument vector (argv[0] is the program): the first argument compared whole
// and case-sensitively with the command words; no argument, an empty one or one made only of
// decimal digits is the dashboard; any other word is unknown.
CommandChoice choose_command(int argc, const char* const* argv);

// The word that names a command on the command line ("set-ip", "help", "dashboard", ...).
const char* command_word(CliCommand command);

}  // namespace kel::cli
