// links: kel_panel_app
// The panel API's query decoder: URL decoding and the key=value map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "panel/app/panel_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string decoded = kel::driver::url_decode(text, size);
  if (decoded.size() > size) __builtin_trap();
  for (const auto& [key, value] : kel::driver::parse_query(text, size))
    if (key.empty() || key.size() > size || value.size() > size) __builtin_trap();
  return 0;
}
