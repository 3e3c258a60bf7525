// links: kel_stagebox
// The tuning file's text parser over arbitrary file contents: every value it keeps lies in its
// key's range, and the summary line always fits a log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/stagebox/driver_tuning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kel::driver::DriverTuning;
  const DriverTuning t =
      kel::driver::parse_driver_tuning(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool in_range =
      (t.fw_margin_half_quanta == 0 || (t.fw_margin_half_quanta >= 1 && t.fw_margin_half_quanta <= 12)) &&
      t.latency_mode_low <= 1 && t.latency_mode_given <= 1 && t.mac_margin_growth_half_quanta >= 1 &&
      t.mac_margin_growth_half_quanta <= 4 && t.ring_gain_ppb_per_frame >= 1 && t.ring_gain_ppb_per_frame <= 5000 &&
      t.ring_integral_ppb_per_frame_sec >= 0 && t.ring_integral_ppb_per_frame_sec <= 1000 &&
      t.ring_max_integral_ppb >= 0 && t.ring_max_integral_ppb <= 25000 && t.ring_max_correction_ppb >= 100 &&
      t.ring_max_correction_ppb <= 25000 && t.trim_headroom_frames <= 128 && t.rate_hold_percent <= 100 &&
      t.rate_min_window_ms <= 60000 && t.grow_only_below_ms <= 100 && (t.mtu == 0 || (t.mtu >= 576 && t.mtu <= 9000));
  if (!in_range) std::abort();
  if (kel::driver::format_driver_tuning(t).size() > 255) std::abort();
  return 0;
}
