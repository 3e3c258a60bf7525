#pragma once
// An emulator's command line as a table: each option with its names, whether it takes the
// argument after it, and how that value is read, checked and stored; one routine reads a command
// line against a table and words its mistakes the way the program does.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/emu-support/endpoint.h"
#include "tools/emu-support/option_values.h"

namespace kel::emu {

// Whether an option takes the argument after it as its value.
enum class OptionValue : uint8_t {
  kNone,      // a flag
  kRequired,  // always takes the next argument, whatever it is
  kOptional,  // takes the next argument only when read accepts it
};

struct CommandOption {
  // Reads the value and stores it; false with a reason (*why) when it is bad.
  using Reader = std::function<bool(std::string_view value, std::string* why)>;

  CommandOption(std::vector<std::string_view> option_names, OptionValue takes, Reader reader,
                std::function<void()> on_given = {}, bool ends = false, std::string_view why_missing = {})
      : names(std::move(option_names)),
        value(takes),
        read(std::move(reader)),
        given(std::move(on_given)),
        ends_command_line(ends),
        missing_why(why_missing) {}

  std::vector<std::string_view> names;  // "--seed"; several for aliases ("--help", "-h")
  OptionValue value;
  Reader read;  // unused for flags
  // Runs each time the option is given, before its value is read (flags store here).
  std::function<void()> given;
  bool ends_command_line;  // the arguments after this option are not read (--help)
  // Set: a missing value is worded as a bad value with this reason instead of as a missing value.
  std::string_view missing_why;
};

using OptionTable = std::vector<CommandOption>;

// How a program words the mistakes of its command line. In each text "{arg}" stands for the
// argument, "{value}" for the value given and "{why}" for the reason the option's reader gave.
struct OptionWording {
  std::string_view stray;          // an argument that is no option ("--" does not begin it) with more after it
  std::string_view stray_last;     // the same as the last argument
  std::string_view unknown;        // an unknown option with more arguments after it
  std::string_view unknown_last;   // an unknown option as the last argument
  std::string_view missing_value;  // an option that takes a value, as the last argument
  std::string_view bad_value;      // a value its option's reader refused
};

// Appends the rows to *table (a program's table gathers the rows of its parts).
void append_options(OptionTable* table, OptionTable rows);

// Reads argv[0..argc) against the table, storing through its rows; false with an error text worded
// by wording at the first mistake. Options may repeat: each one is read again (lists grow, a
// single value is replaced).
bool parse_option_table(int argc, const char* const* argv, const OptionTable& table, const OptionWording& wording,
                        std::string* error);

// Rows of the common kinds. why is the reason given for a bad value.
// A flag that sets *to.
CommandOption flag_option(std::vector<std::string_view> names, bool* to);
// A whole number in min..max.
template <typename T>
CommandOption whole_option(std::string_view name, T min, T max, T* to, std::string_view why = {},
                           WholeForm form = WholeForm::kDecimal) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            return parse_whole<T>(v, min, max, to, form) || (*w = why, false);
          }};
}
// A value read by parse, appended to *to each time the option is given.
template <typename T>
CommandOption list_option(std::string_view name, std::vector<T>* to, std::function<bool(std::string_view, T*)> parse,
                          std::string_view why = {}) {
  return {{name}, OptionValue::kRequired, [=](std::string_view v, std::string* w) {
            T item{};
            if (!parse(v, &item)) return *w = why, false;
            to->push_back(std::move(item));
            return true;
          }};
}
// A decimal number in min..max.
CommandOption decimal_option(std::string_view name, double min, double max, double* to, std::string_view why = {});
// Text of min_bytes..max_bytes bytes.
CommandOption text_option(std::string_view name, std::string* to, std::string_view why = {}, size_t min_bytes = 0,
                          size_t max_bytes = SIZE_MAX);
// A dotted IPv4 address (network byte order); nonzero: 0.0.0.0 is refused.
CommandOption ipv4_option(std::string_view name, uint32_t* to, std::string_view why = {}, bool nonzero = false);
// "a.b.c.d:port", stored in *to.
CommandOption endpoint_option(std::string_view name, std::optional<Endpoint>* to, std::string_view why = {});
// "a.b.c.d:port", appended to *to each time the option is given.
CommandOption endpoint_list_option(std::string_view name, std::vector<Endpoint>* to, std::string_view why = {});

}  // namespace kel::emu
