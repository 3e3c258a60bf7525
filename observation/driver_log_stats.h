#pragma once
// Statistics of the plug-in's log text: event lines by kind, transmit drops, IO starts and stops,
// receive-pause maxima and the running totals of the periodic summary lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::driver::measure {

struct DriverLogStats {
  uint64_t log_lines = 0;
  uint64_t input_underrun_events = 0;
  uint64_t input_underrun_frames = 0;
  uint64_t rebase_events = 0;
  uint64_t rx_pause_events = 0;
  uint64_t tx_pause_events = 0;
  uint64_t trim_events = 0;
  uint64_t margin_growth_events = 0;
  std::optional<uint64_t> tx_slice_drops;
  std::optional<uint64_t> coreaudio_skips;
  std::optional<uint64_t> shortfalls;
  uint32_t start_io = 0;
  uint32_t stop_io = 0;
  uint32_t last_io_frames = 0;
  double worst_rx_pause_ms = 0;
};

// The bytes of the regular file at path from first up to end (fewer when the file is shorter);
// empty when first >= end or the file cannot be opened or is not a regular file.
std::string read_file_range(const std::string& path, uint64_t first, uint64_t end);

// The decimal number right after the first occurrence of key in line (no sign, no blank skipped;
// a digit that would pass 2^64 - 1 ends it); false when the key is absent or no digit follows.
bool find_key_u64(std::string_view line, std::string_view key, uint64_t* out);

// The number after the first occurrence of key, read as strtod reads it; 0 with *found false when
// the key is absent or no number can be read.
double find_key_double(std::string_view line, std::string_view key, bool* found);

// Parses a text split into pieces at any byte: feed the pieces in order, then finish().
class DriverLogStatsParser {
 public:
  // Adds the next piece of the text.
  void feed(std::string_view piece);
  // Counts the last line (which need not end with a newline) and returns the statistics.
  const DriverLogStats& finish();

 private:
  void parse_lines(std::string_view text);

  DriverLogStats stats_;
  std::string carry_;  // a line whose newline has not come yet
};

// The statistics of a whole text.
DriverLogStats parse_driver_log_stats(std::string_view text);

}  // namespace kel::driver::measure
