// links: kel_common
// Feeds arbitrary bytes to the driver_config.json reader as file text, and as setting values to
// the writer: whatever is written must read back as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/config/config_scanner.h"
#include "common/config/driver_config.h"

namespace {

void check_round_trip(const kel::driver::DriverConfig& written, const kel::driver::DriverConfig& expected) {
  if (kel::driver::parse_driver_config_text(kel::driver::format_driver_config_text(written)) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As file text.
  const kel::driver::DriverConfig read = kel::driver::parse_driver_config_text(text);
  check_round_trip(read, read);
  const int n = kel::driver::scan_config_int(text, "channel_count");
  if (n < 0 || n > 1000009) std::abort();
  (void)kel::driver::scan_config_string(text, "stagebox_node");

  // As four string values separated by 0xff bytes.
  std::string parts[4];
  size_t part = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) == 0xff && part < 3)
      ++part;
    else
      parts[part].push_back(c);
  }
  kel::driver::DriverConfig written;
  written.server_ip = parts[0];
  written.stagebox_ip = parts[1];
  written.stagebox_interface = parts[2];
  written.stagebox_node = parts[3];
  kel::driver::DriverConfig expected = written;
  if (expected.server_ip.empty()) expected.server_ip = "auto";
  if (expected.stagebox_ip.empty() || expected.stagebox_ip == "192.168.10.50") expected.stagebox_ip = "auto";
  check_round_trip(written, expected);
  return 0;
}
