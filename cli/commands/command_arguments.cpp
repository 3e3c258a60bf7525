/*
 * Checks the words after the command against the options in that command's table row, before its
 * handler runs. Words are read from left to right and the first one that settles the matter
 * decides the answer. Returning no value tells the caller to go on and run the command.
 */
#include "cli/commands/command_arguments.h"

#include <string>
#include <string_view>

#include "cli/commands/command_choice.h"
#include "cli/commands/command_table.h"
#include "cli/commands/console_text.h"

namespace kel::cli {
namespace {

const CommandOption* find_option(const CliCommandRow& row, std::string_view word) {
  for (const CommandOption& o : row.options)
    if (o.word == word) return &o;
  return nullptr;
}

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

// A word that reads as an option: a dash followed by anything.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

int usage_error(std::ostream& err, std::string_view prefix, std::string_view problem, std::string_view word,
                std::string_view usage) {
  return end_command(
      err, std::string(prefix) + std::string(problem) + " '" + console_safe_text(word) + "'\n" + std::string(usage),
      kUsageErrorExit);
}

}  // namespace

std::optional<int> answer_help_or_usage_error(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  const CommandChoice choice = choose_command(argc, argv);
  if (!choice.row) {
    // argv[1] can be read here: a missing first argument chooses the dashboard's row, so only a
    // word that is present can be unknown.
    return usage_error(err, "kel-driver-cli: ", "unknown command", argv[1], cli_help_text());
  }
  const CliCommandRow& row = *choice.row;
  if (row.flags & kArgumentsUnchecked) return std::nullopt;
  const std::string prefix = std::string("kel-driver-cli ") + std::string(row.word) + ": ";
  // argv[1] is the command word, or the dashboard's channel count.
  for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view word = argv[i];
    // Order matters: "--help --bad" prints the usage and gives 0, while "--bad --help" stops at
    // the unknown option and gives 2.
    if (is_help_word(word)) return end_command(out, row.usage, kExitOk);
    if (const CommandOption* option = find_option(row, word)) {
      if (!option->takes_value) continue;
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        return usage_error(err, prefix, "missing value for", word, row.usage);
      // Steps over the value so that it is not judged as an option itself; in "--out -h" the "-h"
      // is the value, not a call for help.
      ++i;
      continue;
    }
    // Plain words and a lone "-" pass unchecked and are left for the command to judge.
    if (looks_like_option(word)) return usage_error(err, prefix, "unknown option", word, row.usage);
  }
  return std::nullopt;
}

}  // namespace kel::cli
