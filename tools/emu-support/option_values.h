#pragma once
// Reading the values of the emulators' options: whole numbers and decimal numbers within bounds.
#include <charconv>
#include <string_view>

namespace kel::emu {

// How a whole number may be written: decimal digits only, or also "0x" and hexadecimal digits.
enum class WholeForm : bool { kDecimal, kDecimalOrHex };

// Sets *out to the whole text read as a whole number when it lies in min..max; false otherwise
// (and *out is left alone).
template <typename T>
bool parse_whole(std::string_view text, T min, T max, T* out, WholeForm form = WholeForm::kDecimal) {
  int base = 10;
  if (form == WholeForm::kDecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// Sets *out to the whole text read as a finite decimal number (at most 64 characters) when it lies
// in min..max; false otherwise (and *out is left alone).
bool parse_decimal(std::string_view text, double min, double max, double* out);

}  // namespace kel::emu
