/*
 * Turns the first argument into a row of the command table, trying command words and aliases
 * before a channel count. A word that fits neither leaves the row null, which callers must test
 * before using it.
 */
#include "cli/commands/command_choice.h"

namespace kel::cli {
namespace {

const CliCommandRow* row_chosen_by_count() {
  for (const CliCommandRow& row : cli_command_rows())
    if (row.flags & kChosenByChannelCount) return &row;
  return nullptr;
}

const CliCommandRow* row_of_word(std::string_view word) {
  for (const CliCommandRow& row : cli_command_rows()) {
    // The word of this row only labels it in messages; typing "dashboard" is therefore an unknown
    // command.
    if (row.flags & kChosenByChannelCount) continue;
    if (row.word == word) return &row;
    for (std::string_view alias : row.aliases)
      if (alias == word) return &row;
  }
  return nullptr;
}

}  // namespace

CommandChoice choose_command(int argc, const char* const* argv) {
  CommandChoice choice;
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    choice.row = row_chosen_by_count();
    return choice;
  }
  const std::string_view first = argv[1];
  if (const CliCommandRow* row = row_of_word(first)) {
    choice.row = row;
    return choice;
  }
  // Also true for an empty argument, which has no other character to find. "16" passes, "16x" and
  // "-1" do not; the size of the number is not checked here.
  const bool digits_only = first.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) return choice;
  choice.row = row_chosen_by_count();
  choice.channels_text = std::string(first);
  return choice;
}

std::string_view chosen_word(const CommandChoice& choice) { return choice.row ? choice.row->word : "unknown"; }

}  // namespace kel::cli
