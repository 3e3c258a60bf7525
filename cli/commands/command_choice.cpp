#include "cli/commands/command_choice.h"

#include <string_view>

namespace kel::cli {

namespace {

struct CommandWord {
  std::string_view word;
  CliCommand command;
};

// Compared in this order; the first match wins.
constexpr CommandWord kCommandWords[] = {
    {"set-ip", CliCommand::kSetIp},
    {"set_ip", CliCommand::kSetIp},
    {"inspect", CliCommand::kInspect},
    {"bundle", CliCommand::kBundle},
    {"status", CliCommand::kStatus},
    {"stagebox-listen", CliCommand::kStageboxListen},
    {"stagebox-pull", CliCommand::kStageboxPull},
    {"help", CliCommand::kHelp},
    {"--help", CliCommand::kHelp},
    {"-h", CliCommand::kHelp},
};

}  // namespace

CommandChoice choose_command(int argc, const char* const* argv) {
  CommandChoice choice;
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return choice;
  const std::string_view first = argv[1];
  for (const CommandWord& w : kCommandWords) {
    if (first == w.word) {
      choice.command = w.command;
      return choice;
    }
  }
  const bool digits_only = first.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) {
    choice.command = CliCommand::kUnknown;
    return choice;
  }
  choice.channels_text = std::string(first);
  return choice;
}

const char* command_word(CliCommand command) {
  switch (command) {
    case CliCommand::kDashboard: return "dashboard";
    case CliCommand::kSetIp: return "set-ip";
    case CliCommand::kInspect: return "inspect";
    case CliCommand::kBundle: return "bundle";
    case CliCommand::kStatus: return "status";
    case CliCommand::kStageboxListen: return "stagebox-listen";
    case CliCommand::kStageboxPull: return "stagebox-pull";
    case CliCommand::kHelp: return "help";
    case CliCommand::kUnknown: return "unknown";
  }
  return "?";
}

}  // namespace kel::cli
