/*
 * Formats a double with snprintf into a stack buffer, and again into a string of the reported
 * length when the text does not fit.
 */
#include "cli/inspect/report_numbers.h"

#include <cstdio>

namespace kel::cli {

std::string fixed_decimal(double value, int digits) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", digits, value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte is for snprintf's terminating null; the resize below drops it.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", digits, value);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace kel::cli
