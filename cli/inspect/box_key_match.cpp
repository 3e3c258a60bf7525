/*
 * Tests the occurrences of a needle one by one and accepts the first whose neighbours on both
 * sides are open.
 */
#include "cli/inspect/box_key_match.h"

namespace kel::cli {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool contains_as_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  // The search resumes one byte on, so overlapping hits count: "1" in "11 1" fails at 0 and 1 and
  // matches at 3.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    const bool open_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool open_after = end == text.size() || !is_ascii_alnum(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace kel::cli
