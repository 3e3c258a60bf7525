#pragma once
// Reading an option's whole decimal number within bounds.
#include <charconv>
#include <string_view>

namespace kel::mixeremu {

// Sets *out to the whole text read as a decimal number when it lies in min..max; false otherwise.
template <typename T>
bool parse_whole(std::string_view text, T min, T max, T* out) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace kel::mixeremu
