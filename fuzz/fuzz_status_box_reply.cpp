// links: kel_panel_sources
// The status document's reading of a box's telemetry and health replies: arbitrary reply bytes
// go through the whole document builder with every other source quiet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "observation/driver_status_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  kel::driver::DriverStatusSources s;
  s.load_config = [] {
    kel::driver::DriverConfig config;
    config.stagebox_ip = "10.0.0.2";
    return config;
  };
  s.box_get = [&](const std::string&, std::string_view, int, int, size_t) -> std::optional<std::string> {
    return reply;
  };
  s.driver_ipc = [&] { return reply; };
  (void)kel::driver::build_driver_status_json(s);
  (void)kel::driver::http_status_line_is_ok(reply);
  return 0;
}
