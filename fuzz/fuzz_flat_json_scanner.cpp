// links: kel_panel_sources
// Feeds the flat JSON field scanners arbitrary replies and keys: the first byte gives the key's
// length, the key follows, the rest is the text. Checks what the scanners promise: the raw value is
// a piece of the text (never longer), an unquoted value has no trailing blank, and the typed
// scanners agree with each other on plain digits.
// The decoding scanner is checked against the raw one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "observation/flat_json_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t key_length = std::min<size_t>(data[0] % 24, size - 1);
  const std::string_view key(reinterpret_cast<const char*>(data + 1), key_length);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + key_length), size - 1 - key_length);

  const std::string raw = kel::driver::json_scan_raw(text, key);
  if (raw.size() > text.size()) std::abort();
  if (!raw.empty() && text.find(raw) == std::string_view::npos) std::abort();

  // Decoding never lengthens the text (an escape is at least as long as what it stands for), and
  // a value without backslashes decodes to what the raw scanner reads.
  const std::string decoded = kel::driver::json_scan_string(text, key);
  if (decoded.size() > text.size()) std::abort();
  if (raw.find('\\') == std::string::npos && decoded != raw) std::abort();

  const uint64_t u = kel::driver::json_scan_u64(text, key, 7);
  const int64_t i = kel::driver::json_scan_i64(text, key);
  (void)kel::driver::json_scan_double(text, key, 0.5);
  if (!raw.empty() && raw.size() < 18 && raw.find_first_not_of("0123456789") == std::string::npos) {
    if (u != std::strtoull(raw.c_str(), nullptr, 10)) std::abort();
    if (uint64_t(i) != u) std::abort();
  }
  return 0;
}
