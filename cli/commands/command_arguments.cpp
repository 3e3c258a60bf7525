#include "cli/commands/command_arguments.h"

#include <span>
#include <string>

#include "cli/commands/cli_runner.h"
#include "cli/commands/console_text.h"

namespace kel::cli {
namespace {

struct CommandOption {
  std::string_view word;
  bool takes_value;
};

struct CommandSyntax {
  CliCommand command;
  std::string_view usage;
  std::span<const CommandOption> options;
};

constexpr CommandOption kBundleOptions[] = {
    {"--box", true}, {"--panel-state", true}, {"--measurement", true}, {"--out", true}};
constexpr CommandOption kInspectOptions[] = {{"--json", false}};
constexpr CommandOption kListenOptions[] = {{"--once", false}};

constexpr CommandSyntax kCommandSyntax[] = {
    {CliCommand::kSetIp,
     "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n"
     "Example: kel-driver-cli set-ip 192.168.88.206\n"
     "Set target server IP address for driver UDP streaming.\n",
     {}},
    {CliCommand::kStatus,
     "Usage: kel-driver-cli status\n"
     "Display current driver telemetry and active IP status.\n",
     {}},
    {CliCommand::kBundle,
     "Usage: kel-driver-cli bundle [--box <ip>]... [--panel-state <file>] [--measurement <file>]... [--out <zip>]\n"
     "Collect SHM/IPC telemetry, driver+lifecycle logs, stagebox card/diag/mixer passports, mixer server ledger,\n"
     "measurements/selftests, and offline STAGEBOX USB reports into a zip archive with bundle_manifest.json.\n",
     kBundleOptions},
    {CliCommand::kInspect,
     "Usage: kel-driver-cli inspect [--json] <bundle.zip>\n"
     "Triage a diagnostic bundle and print root-cause verdict.\n",
     kInspectOptions},
    {CliCommand::kStageboxPull,
     "Usage: kel-driver-cli stagebox-pull [IP]\n"
     "Fetch and organize logs from remote stagebox.\n",
     {}},
    {CliCommand::kStageboxListen,
     "Usage: kel-driver-cli stagebox-listen [PORT] [--once]\n"
     "Listen for incoming stagebox push reports.\n",
     kListenOptions},
    {CliCommand::kDashboard,
     "Usage: kel-driver-cli [channels]\n"
     "Launch interactive TUI dashboard (default 16 ch, 0 to 256).\n",
     {}},
};

const CommandSyntax* syntax_of(CliCommand command) {
  for (const CommandSyntax& s : kCommandSyntax)
    if (s.command == command) return &s;
  return nullptr;
}

const CommandOption* find_option(const CommandSyntax& syntax, std::string_view word) {
  for (const CommandOption& o : syntax.options)
    if (o.word == word) return &o;
  return nullptr;
}

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

// A word that reads as an option: a dash followed by anything.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

int usage_error(std::ostream& err, std::string_view prefix, std::string_view problem, std::string_view word,
                std::string_view usage) {
  err << prefix << problem << " '";
  print_outside_text(err, word);
  err << "'\n" << usage;
  err.flush();
  return kUsageErrorExit;
}

}  // namespace

std::string_view command_usage(CliCommand command) {
  const CommandSyntax* syntax = syntax_of(command);
  return syntax ? syntax->usage : cli_help_text();
}

std::optional<int> answer_help_or_usage_error(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  const CommandChoice choice = choose_command(argc, argv);
  if (choice.command == CliCommand::kUnknown) {
    return usage_error(err, "kel-driver-cli: ", "unknown command", argv[1], cli_help_text());
  }
  const CommandSyntax* syntax = syntax_of(choice.command);
  if (!syntax) return std::nullopt;  // help reads nothing after its word
  const std::string prefix = std::string("kel-driver-cli ") + command_word(choice.command) + ": ";
  // argv[1] is the command word, or the dashboard's channel count.
  for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view word = argv[i];
    if (is_help_word(word)) {
      out << syntax->usage;
      out.flush();
      return 0;
    }
    if (const CommandOption* option = find_option(*syntax, word)) {
      if (!option->takes_value) continue;
      if (i + 1 >= argc || argv[i + 1] == nullptr) return usage_error(err, prefix, "missing value for", word, syntax->usage);
      ++i;
      continue;
    }
    if (looks_like_option(word)) return usage_error(err, prefix, "unknown option", word, syntax->usage);
  }
  return std::nullopt;
}

}  // namespace kel::cli
