/*
 * Accepts a number only when strtod used up the whole text and the result is finite and in bounds.
 */
#include "tools/emu-support/option_values.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace kel::emu {

bool parse_decimal(std::string_view text, double min, double max, double* out) {
  if (text.empty() || text.size() > 64) return false;
  // strtod needs a terminating zero, which a string_view may lack.
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace kel::emu
