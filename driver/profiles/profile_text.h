#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace kel::driver {

// How the labels (or the names) of one channel run are formed: either up to four literal texts,
// taken in order, or a prefix followed by the running channel number in decimal ("ADAT " + N,
// "MADI" + N).
struct ProfileText {
  static constexpr size_t kMaxLiterals = 4;

  std::array<std::string_view, kMaxLiterals> literals{};
  std::string_view prefix{};
  bool numbered = false;

  // The number of literal texts given (leading non-empty entries); 0 for a numbered text.
  constexpr size_t literal_count() const {
    if (numbered) return 0;
    size_t n = 0;
    while (n < kMaxLiterals && !literals[n].empty()) ++n;
    return n;
  }
};

// One to four literal texts, used in order.
constexpr ProfileText literal_texts(std::string_view a, std::string_view b = {},
                                    std::string_view c = {}, std::string_view d = {}) {
  return ProfileText{{a, b, c, d}, {}, false};
}

// A prefix followed by the channel number of the run (no separator added).
constexpr ProfileText counter_text(std::string_view prefix) {
  return ProfileText{{}, prefix, true};
}

}  // namespace kel::driver
