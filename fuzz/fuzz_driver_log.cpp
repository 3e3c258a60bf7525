// links: kel_panel_sources
// The driver-log parsers (active client, IO frames) on arbitrary log tails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "observation/driver_log_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kel::driver::parse_active_client_from_log_content(text);
  (void)kel::driver::parse_io_frames_from_log_content(text);
  return 0;
}
