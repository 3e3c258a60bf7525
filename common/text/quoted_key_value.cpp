/*
 * Finds where a key's value begins by plain searching, with no notion of nesting or string
 * boundaries.
 */
#include "common/text/quoted_key_value.h"

#include <string>

namespace kel::text {

size_t quoted_key_value_start(std::string_view text, std::string_view key, std::string_view blanks) {
  std::string quoted;
  // The added quotes keep a search for rate from stopping inside "sample_rate".
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  const size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::string_view::npos;
  size_t pos = text.find(':', at + quoted.size());
  if (pos == std::string_view::npos) return std::string_view::npos;
  pos = text.find_first_not_of(blanks, pos + 1);
  // A failed search gives npos, which is never below size().
  return pos < text.size() ? pos : std::string_view::npos;
}

}  // namespace kel::text
