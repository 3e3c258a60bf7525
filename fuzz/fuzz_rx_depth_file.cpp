// links: kel_bridge
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/bridge/rx_depth_file.h"

// The receive-depth tuning file's text, as anybody who can write /tmp may leave it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int value = kel::driver::parse_rx_depth_value(text, "rx_target_ms", 1);
  if (value < 1 || value > 999999) __builtin_trap();
  return 0;
}
