// links: kel_panel_diagnostics
// The measurement's driver-log statistics on arbitrary log text, whole and split into two pieces
// at a point the first byte chooses; both must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "observation/driver_log_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver::measure;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DriverLogStats whole = parse_driver_log_stats(text);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  DriverLogStatsParser parser;
  parser.feed(text.substr(0, cut));
  parser.feed(text.substr(cut));
  const DriverLogStats& split = parser.finish();
  if (split.log_lines != whole.log_lines || split.start_io != whole.start_io ||
      split.input_underrun_frames != whole.input_underrun_frames || split.coreaudio_skips != whole.coreaudio_skips)
    std::abort();
  return 0;
}
