// links: kel_panel_sources
// The card passport parser and the card status rule on arbitrary reply bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel/sources/card_passport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kel::driver::CardPassport passport = kel::driver::parse_card_passport(body);
  kel::driver::classify_card_status(passport, size % 2 == 0, size % 3);
  (void)kel::driver::passport_string_field(body, "summary");
  return 0;
}
