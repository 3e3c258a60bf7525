#include "driver/profiles/contains_ignoring_case.h"

namespace kel::driver {
namespace {

// Lower-cases A-Z only, whatever the process locale and whatever the byte's sign.
constexpr unsigned char lower_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

}  // namespace

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const size_t last_start = text.size() - needle.size();
  for (size_t start = 0; start <= last_start; ++start) {
    size_t i = 0;
    while (i < needle.size() && lower_byte(text[start + i]) == lower_byte(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

}  // namespace kel::driver
