#include "cli/inspect/box_key_set.h"

#include <algorithm>

#include "cli/inspect/box_key_match.h"

namespace kel::cli {

void BoxKeySet::add(std::string_view key) {
  added_ = true;
  if (key.empty()) return;
  if (is_ascii_alnum(key.front()) && is_ascii_alnum(key.back())) {
    words_.emplace(key);
    longest_word_ = std::max(longest_word_, key.size());
  } else {
    others_.emplace(key);
  }
}

std::optional<std::string_view> BoxKeySet::first_in(std::string_view text) const {
  std::optional<std::string_view> least;
  for (const std::string& key : others_) {
    if (contains_as_word(text, key)) {
      least = key;
      break;
    }
  }
  // A key of letters and digits at both ends can only begin where a word begins and end where a
  // word ends.
  for (size_t begin = 0; begin < text.size(); ++begin) {
    if (!is_ascii_alnum(text[begin]) || (begin > 0 && is_ascii_alnum(text[begin - 1]))) continue;
    const size_t last = std::min(text.size(), begin + longest_word_);
    for (size_t end = begin + 1; end <= last; ++end) {
      if (!is_ascii_alnum(text[end - 1]) || (end < text.size() && is_ascii_alnum(text[end]))) continue;
      const auto it = words_.find(text.substr(begin, end - begin));
      if (it != words_.end() && (!least || *it < *least)) least = *it;
    }
  }
  return least;
}

}  // namespace kel::cli
