#pragma once
// The tool's commands as one table: a row a command, read by the command choice, the argument
// check, the help text and the dispatch alike.
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands/driver_command_client.h"

namespace kel::cli {

// Runs the dashboard for its argument (empty: none) with err as standard error; returns the exit
// status.
using DashboardRunner = std::function<int(const std::string& argument, std::ostream& err)>;

// Runs a command that lives outside this library with the whole argument vector, out and err;
// returns the exit status.
using CommandRunner = std::function<int(int argc, const char* const* argv, std::ostream& out, std::ostream& err)>;

// The ways out of this library: to the driver, and to the commands built above it (empty: the
// command is not available in this build).
struct CliRunners {
  DriverCommandSender send = send_driver_command;
  DashboardRunner dashboard;
  CommandRunner inspect;
  CommandRunner bundle;
};

// One run of a command: the whole argument vector (argv[0] the program, argv[1] the command word
// or the dashboard's channel count), the two streams and the ways out.
struct CommandCall {
  int argc = 0;
  const char* const* argv = nullptr;
  std::ostream& out;
  std::ostream& err;
  const CliRunners& runners;
  // For the dashboard: its first argument, read as its channel count (empty when there is none).
  std::string channels_text;
};

// Runs one command; returns the process exit status.
using CommandHandler = int (*)(const CommandCall& call);

// An option a command accepts after its word.
struct CommandOption {
  std::string_view word;
  bool takes_value = false;
};

// What sets a command apart from a plain word.
enum CommandFlag : unsigned {
  kNoCommandFlags = 0,
  // Chosen when the first argument is absent, empty or only decimal digits, never by its word.
  kChosenByChannelCount = 1u << 0,
  // Reads nothing after its word: its arguments are not checked for options.
  kArgumentsUnchecked = 1u << 1,
};

struct CliCommandRow {
  std::string_view word{};                      // names the command; compared whole and case-sensitively
  std::span<const std::string_view> aliases{};  // other words that choose it
  CommandHandler run = nullptr;
  std::string_view help{};   // its lines in the tool's help text, each ended by a line feed
  std::string_view usage{};  // its own usage text, for --help after its word and usage errors
  std::span<const CommandOption> options{};
  unsigned flags = kNoCommandFlags;
};

// Every command, in the order of the help text.
std::span<const CliCommandRow> cli_command_rows();

// The help text: its title and usage lines, then each row's help lines in table order.
std::string_view cli_help_text();

}  // namespace kel::cli
