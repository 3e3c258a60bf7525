/*
 * Walks a command line from left to right, finds the table row for each argument and lets that row
 * store its value through the pointer it captured when it was built. The first mistake ends the
 * walk, its text filled in from the program's wording, and whatever earlier options stored stays
 * stored. The row builders supply readers that write their target only once a value has passed its
 * checks. Targets and reason texts are held by pointer or view, so both have to outlive the table.
 */
#include "tools/emu-support/option_table.h"

#include <algorithm>
#include <iterator>

namespace kel::emu {
namespace {

// The wording with its placeholders filled in.
std::string fill(std::string_view text, std::string_view arg, std::string_view value, std::string_view why) {
  // Inserted text goes straight to out and is not scanned again, so a value that itself contains
  // "{why}" appears literally.
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('{');
    // Without another brace open is npos, and substr then takes the whole rest, so the tail is
    // copied before the loop ends.
    out.append(text.substr(0, open));
    if (open == std::string_view::npos) break;
    text.remove_prefix(open);
    if (text.substr(0, 5) == "{arg}") {
      out.append(arg);
      text.remove_prefix(5);
    } else if (text.substr(0, 7) == "{value}") {
      out.append(value);
      text.remove_prefix(7);
    } else if (text.substr(0, 5) == "{why}") {
      out.append(why);
      text.remove_prefix(5);
    } else {
      // A brace that begins no known placeholder is kept as text; dropping just that one character
      // keeps the loop moving.
      out.push_back('{');
      text.remove_prefix(1);
    }
  }
  return out;
}

// The first row wins when two share a name. The pointer leads into the table, which must not
// change while it is used.
const CommandOption* find_option(const OptionTable& table, std::string_view arg) {
  for (const CommandOption& option : table)
    if (std::find(option.names.begin(), option.names.end(), arg) != option.names.end()) return &option;
  return nullptr;
}

}  // namespace

bool parse_option_table(int argc, const char* const* argv, const OptionTable& table, const OptionWording& wording,
                        std::string* error) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    const bool has_next = i + 1 < argc && argv[i + 1] != nullptr;
    const CommandOption* option = find_option(table, arg);
    if (option == nullptr) {
      // "-x" and an empty argument count as stray, "--x" as unknown.
      const bool stray = arg.substr(0, 2) != "--";
      const std::string_view text =
          stray ? (has_next ? wording.stray : wording.stray_last) : (has_next ? wording.unknown : wording.unknown_last);
      *error = fill(text, arg, {}, {});
      return false;
    }
    // This runs before the value is looked at, so its effect remains even when the value turns out
    // missing or bad.
    if (option->given) option->given();
    if (option->value == OptionValue::kRequired) {
      if (!has_next) {
        *error = option->missing_why.empty() ? fill(wording.missing_value, arg, {}, {})
                                             : fill(wording.bad_value, arg, {}, option->missing_why);
        return false;
      }
      // Moving i here keeps the value from being looked up as an option: in "--seed --help" the
      // reader of --seed gets "--help".
      const std::string_view value = argv[++i];
      std::string why;
      if (!option->read(value, &why)) {
        *error = fill(wording.bad_value, arg, value, why);
        return false;
      }
    } else if (option->value == OptionValue::kOptional && has_next) {
      std::string why;
      // A refusal is no mistake here: why is dropped, i stays, and the next round looks the
      // argument up as an option.
      if (option->read(argv[i + 1], &why)) ++i;
    }
    if (option->ends_command_line) return true;
  }
  return true;
}

void append_options(OptionTable* table, OptionTable rows) {
  table->insert(table->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

CommandOption flag_option(std::vector<std::string_view> names, bool* to) {
  return {std::move(names), OptionValue::kNone, {}, [to] { *to = true; }};
}

CommandOption decimal_option(std::string_view name, double min, double max, double* to, std::string_view why) {
  // The comma expression stores the reason and yields false, so a refusal fits into one return.
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            return parse_decimal(v, min, max, to) || (*w = why, false);
          }};
}

CommandOption text_option(std::string_view name, std::string* to, std::string_view why, size_t min_bytes,
                          size_t max_bytes) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            // Both limits are inclusive and count bytes, so a two-byte UTF-8 character counts as
            // two.
            if (v.size() < min_bytes || v.size() > max_bytes) return *w = why, false;
            *to = std::string(v);
            return true;
          }};
}

CommandOption ipv4_option(std::string_view name, uint32_t* to, std::string_view why, bool nonzero) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            uint32_t address = 0;
            if (!parse_ipv4(v, &address) || (nonzero && address == 0)) return *w = why, false;
            *to = address;
            return true;
          }};
}

CommandOption endpoint_option(std::string_view name, std::optional<Endpoint>* to, std::string_view why) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            Endpoint e;
            if (!parse_endpoint(v, &e)) return *w = why, false;
            *to = e;
            return true;
          }};
}

CommandOption endpoint_list_option(std::string_view name, std::vector<Endpoint>* to, std::string_view why) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            Endpoint e;
            if (!parse_endpoint(v, &e)) return *w = why, false;
            to->push_back(e);
            return true;
          }};
}

}  // namespace kel::emu
