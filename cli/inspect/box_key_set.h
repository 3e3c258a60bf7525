#pragma once
// A set of box keys matched against a text at word bounds (no ASCII letter or digit touching the
// key on either side) without trying every key: only the pieces of the text that begin and end at
// word bounds are looked up.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kel::cli {

class BoxKeySet {
 public:
  // Adds a key; an empty key is never found.
  void add(std::string_view key);
  // True when no key, not even an empty one, was added.
  bool empty() const { return !added_; }
  // The least key, in byte order, that stands in text at word bounds; nothing when none does.
  std::optional<std::string_view> first_in(std::string_view text) const;

 private:
  std::set<std::string, std::less<>> words_;   // keys that begin and end with a letter or digit
  std::set<std::string, std::less<>> others_;  // the rest, tried one by one
  size_t longest_word_ = 0;
  bool added_ = false;
};

}  // namespace kel::cli
