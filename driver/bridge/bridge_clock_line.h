#pragma once
// The bridge's periodic clock line: one driver-log entry with the state of the clock domain, the
// rate follower, the receive and transmit paths, the jitter buffer and the test-signal verifier.
#include <cstddef>
#include <cstdint>

namespace kel::driver {

class DriverLog;

// The values one clock line shows, filled by the bridge from its counters. The four values the
// line reports since the previous line (the bridge reads and zeroes them) come right after the
// line's head, so the driver log's 255-byte cut never drops them.
struct BridgeClockLine {
  static constexpr size_t kTextSize = 256;

  uint32_t server_address = 0;  // network byte order
  bool loopback = false;        // the server runs on this host
  bool ptp_active = false;      // an active PTP engine exists

  // Since the previous line.
  uint64_t max_rx_gap_us = 0;
  uint64_t max_kernel_gap_us = 0;
  float rx_peak = 0.0f;
  float pull_peak = 0.0f;

  // Domain rate of the receive path.
  uint64_t rate_points = 0;
  double rate_raw_ppb = 0.0;
  double rate_spread = 0.0;
  double rate_jitter_ns = 0.0;  // shown in microseconds
  bool domain_rate_usable = false;

  // Production rate of the audio path.
  double production_ppm = 0.0;
  double production_window_ppm = 0.0;  // see production_window_ppm()
  bool production_warning = false;
  uint64_t voids = 0;
  uint64_t timeline_steps = 0;  // of the main device's zero-time-stamp clock

  uint32_t rx_fill = 0;  // receive ring write index minus read index
  uint64_t rx_underruns = 0;
  uint64_t tx_underruns = 0;
  uint64_t overruns = 0;
  uint64_t trims = 0;
  uint64_t pulls = 0;
  uint64_t trimmed_samples = 0;

  uint64_t blocks_seen = 0;
  uint64_t missed_blocks = 0;
  uint64_t partial_blocks = 0;
  uint64_t resyncs = 0;
  uint64_t rx_written_samples = 0;
  uint64_t host_frames_read = 0;

  uint64_t resampler_bypass = 0;  // 0 without a resampler state
  uint64_t resampler_interp = 0;

  uint64_t jb_in = 0;  // 0 without a jitter buffer
  uint64_t jb_out = 0;
  uint64_t jb_silence = 0;
  uint64_t primes = 0;
  uint64_t rx_ring_writes = 0;
  uint32_t rx_target_ms = 0;
  uint32_t rx_trim_ms = 0;
  uint64_t depth_changes = 0;

  // Test-signal verifier.
  bool ber_active = false;
  bool ber_locked = false;
  uint32_t ber_channel = 0;
  uint64_t ber_captured = 0;
  uint64_t ber_compared = 0;
  uint64_t ber_mismatched = 0;  // the rate shown is mismatched / compared, 0 when nothing was compared
  uint64_t ber_relocks = 0;
  int64_t ber_slip_last = 0;
  int64_t ber_slip_total = 0;
  uint64_t ber_drops = 0;

  uint64_t identical_blocks = 0;  // of the transmit thread
};

// Writes the clock line into out (NUL-terminated, cut to size - 1 bytes) without allocating;
// returns its length, 0 when size is 0.
size_t format_bridge_clock_line(const BridgeClockLine& values, char* out, size_t size);

// Formats the clock line into a fixed buffer and adds it to log.
void log_bridge_clock_line(DriverLog& log, const BridgeClockLine& values);

// The production rate's deviation in ppm over a window of frames counted from start_ns to end_ns
// (steady ns): (frames / seconds / sample_rate - 1) x 10^6; 0 when the window is empty or shorter
// than 1 s, the rate is 0, or the result's magnitude exceeds 10,000.
double production_window_ppm(uint64_t frames, uint64_t start_ns, uint64_t end_ns, uint32_t sample_rate);

}  // namespace kel::driver
