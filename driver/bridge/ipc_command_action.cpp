#include "driver/bridge/ipc_command_action.h"

#include <cstddef>
#include <optional>

namespace kel::driver {
namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal integer the way a standard string-to-int conversion reads it: leading white space, an
// optional sign, then digits up to the first non-digit. No value when there are no digits or the
// number does not fit an int.
std::optional<long long> parse_leading_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kLimit = 2147483648LL;  // one beyond the largest int; the smallest int's size
  long long value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  if (!negative && value == kLimit) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

IpcCommandAction parse_ipc_command_action(std::string_view command) {
  constexpr std::string_view kSetPort = "set_port";
  const size_t at = command.find(kSetPort);
  if (at != std::string_view::npos) {
    std::string_view rest = command.substr(at + kSetPort.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '"' || rest.front() == ':')) rest.remove_prefix(1);
    const auto number = parse_leading_int(rest);
    if (!number || *number < 1 || *number > 65535) return {};
    return {IpcCommandAction::Kind::kSetPort, static_cast<uint16_t>(*number)};
  }
  if (command.find("reset") != std::string_view::npos) return {IpcCommandAction::Kind::kReset, 0};
  return {};
}

}  // namespace kel::driver
