#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::driver {

// The name of the operator's tuning file in the product's temporary folder.
inline constexpr const char* kDriverTuningFileName = "kel_driver_tune.conf";
// A tuning file larger than this is ignored.
inline constexpr size_t kDriverTuningMaxBytes = 64 * 1024;

// The values of one read of the tuning file; every field starts at its default.
struct DriverTuning {
  uint32_t fw_margin_half_quanta = 0;        // 1..12; 0 leaves the latency mode's margin
  uint8_t latency_mode_low = 0;              // 1 low, 0 reserve
  uint8_t latency_mode_given = 0;            // set by a valid latency_mode line
  uint32_t mac_margin_growth_half_quanta = 1;  // 1..4
  double ring_gain_ppb_per_frame = 500.0;      // 1..5000
  double ring_integral_ppb_per_frame_sec = 25.0;  // 0..1000
  double ring_max_integral_ppb = 15000.0;         // 0..25000
  double ring_max_correction_ppb = 20000.0;       // 100..25000
  uint32_t trim_headroom_frames = 32;             // 0..128
  uint32_t rate_hold_percent = 100;               // 0..100
  uint32_t rate_min_window_ms = 0;                // 0..60000
  uint32_t grow_only_below_ms = 4;                // 0..100
  uint32_t mtu = 0;                               // 576..9000; 0 means 1500

  // The MTU to use: the stored value when it lies in 576..9000, else 1500.
  uint16_t effective_mtu() const { return mtu >= 576 && mtu <= 9000 ? uint16_t(mtu) : uint16_t(1500); }
  bool operator==(const DriverTuning&) const = default;
};

// The text without leading and trailing spaces, tabs and carriage returns.
std::string_view trim_blanks(std::string_view text);

// The tuning file that every stagebox device reads at IO start (/tmp/kel_driver_tune.conf).
std::string driver_tuning_path();

// The values of a tuning file's text; malformed lines, unknown keys and out-of-range values are skipped.
DriverTuning parse_driver_tuning(std::string_view text);

// Reads the tuning file at path; the defaults when it is missing or refused. A file that exists but
// is not a regular file of at most kDriverTuningMaxBytes (a symbolic link, FIFO, folder, or too
// large) is not read, and *refused (when given) says why; it stays empty otherwise.
DriverTuning read_driver_tuning(const std::string& path, std::string* refused = nullptr);

// The one-line summary of the values in force, as the IO start logs it.
std::string format_driver_tuning(const DriverTuning& tuning);

}  // namespace kel::driver
