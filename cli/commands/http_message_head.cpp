/*
 * Finds where an HTTP head ends in a buffer that grows, and reads the body length the head
 * announces. The header lines are walked as views into the head, so no text is copied. The first
 * Content-Length line decides: when its value does not read, no later one is tried.
 */
#include "cli/commands/http_message_head.h"

#include <charconv>

namespace kel::cli {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

size_t find_head_end(std::string_view data, size_t from) {
  // The closing "\r\n\r\n" may be split between two pieces: with 10 bytes seen before, the search
  // starts at 7, where up to three of its four bytes may already stand.
  from = from > 3 ? from - 3 : 0;
  const size_t at = data.find("\r\n\r\n", from);
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

std::optional<uint64_t> head_content_length(std::string_view head) {
  size_t line_start = head.find("\r\n");  // the start line names no header
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const size_t line_end = head.find("\r\n", line_start);
    const std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(trimmed(line.substr(0, colon)), "content-length")) {
      const std::string_view value = trimmed(line.substr(colon + 1));
      uint64_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars stops at the first byte that is not a digit, so "12x" is turned down by the end
      // check, and a number too large for 64 bits by ec.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return length;
    }
    line_start = line_end;
  }
  return std::nullopt;
}

}  // namespace kel::cli
