// links: kel_panel_sources
// The version parser and the build-stamp comparison on arbitrary box stamps, and the telemetry
// reply reader on arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel/sources/box_telemetry.h"
#include "common/build/build_stamps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto numbers = kel::driver::parse_dotted_version(text);
  if (!numbers.empty() && numbers.size() != 4) __builtin_trap();
  const int code = kel::driver::compare_build_stamps("0.9.0-beta.14", text, "0.9.0-beta.14+2026.11.26-f2470c0a1");
  if (code < 0 || code > 4) __builtin_trap();
  (void)kel::driver::compare_build_stamps(text, "0.9.0-beta.14+2026.11.26-f2470c0a1", text);
  kel::driver::BoxTelemetry t;
  kel::driver::read_box_rate_info(text, t);
  return 0;
}
