#pragma once
// The fixed-format statistics lines of a stagebox device, formatted into caller buffers (cut,
// never grown). The diagnostic tools parse them, so every text stays as it is.
#include <cstddef>
#include <cstdint>

#include "common/audio/latency_histogram.h"
#include "driver/stagebox/playout_stats.h"

namespace kel::driver {

// Size of the buffer each statistics line is formatted into.
constexpr size_t kReportLineSize = 256;

// "Stagebox#N IO[n] WriteMix: ..." for a write-mix first-signal sample.
void format_write_mix_line(char* out, size_t size, size_t index, uint64_t io_number, uint32_t frames,
                           uint32_t channels, float peak);
// "Stagebox#N IO[n] ReadInput: ..." for a read-input first-signal sample.
void format_read_input_line(char* out, size_t size, size_t index, uint64_t io_number, uint32_t frames,
                            uint32_t channels, float peak);
// The latency-mode line for a transport's mode code (high byte source, low byte 1 = low).
void format_latency_mode_line(char* out, size_t size, size_t index, uint16_t code);

// What the clock line reports.
struct ClockLineValues {
  double raw_ppb = 0.0;
  bool raw_usable = false;
  uint64_t points = 0;
  float ring_level = 0.0f;
  uint32_t setpoint = 0;
  double correction_ppb = 0.0;
  bool domain_usable = false;
  double domain_ppb = 0.0;
};
// The clock servo line: rate estimate, ring level and setpoint, correction and held rate.
void format_clock_line(char* out, size_t size, size_t index, const ClockLineValues& v);

// The playout summary: trims, crossfades, flushes, underruns, rebases, margin growths, timeline
// jumps and start alignments.
void format_playout_summary_line(char* out, size_t size, size_t index, const PlayoutStats& stats, uint64_t underruns,
                                 uint64_t timeline_jumps);

// What the pauses line reports.
struct PauseLineValues {
  uint64_t rx_gap_ns = 0;
  uint64_t tx_interval_ns = 0;
  uint64_t tx_call_ns = 0;
  uint64_t cycle_gap_ns = 0;
  uint64_t host_skips = 0;
  uint64_t host_skipped_frames = 0;
  uint64_t playout_skipped_frames = 0;
};
// The pauses line: the four maxima in ms and the host's skipped cycles.
void format_pause_line(char* out, size_t size, size_t index, const PauseLineValues& v);

// The receive-gap distribution: p99, p99.9, p99.99, maximum and count.
void format_rx_gap_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h);
// The driver's time inside IO calls: read-input and write-mix percentiles and the statistics
// step's own longest read-input block.
void format_io_time_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& read_input,
                                      const LatencyHistogram& write_mix, uint64_t report_max_ns);
// The send-step distribution with the receive wake-ups and datagrams per wake-up.
void format_tx_packet_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h,
                                        uint64_t rx_batches, uint64_t rx_datagrams);
// The per-packet send-call distribution with the failed sends.
void format_tx_send_distribution_line(char* out, size_t size, size_t index, const LatencyHistogram& h,
                                      uint64_t failed_sends);

}  // namespace kel::driver
