/*
 * Turns a snapshot of bridge counters into one line of text in the caller's or a stack buffer and
 * hands it to the driver log. A separate helper works out the production deviation from a frame
 * count and two times, giving 0 where the window cannot support a figure.
 */
#include "driver/bridge/bridge_clock_line.h"

#include <cmath>
#include <cstdio>

#include "driver/core/driver_log.h"

namespace kel::driver {
namespace {

using ull = unsigned long long;
using ll = long long;

// Dotted quad of an address in network byte order; out holds at least 16 bytes.
void format_address(uint32_t address, char* out, size_t size) {
  // The bytes are read in memory order, which for network byte order is the printed order on any
  // host.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

size_t format_bridge_clock_line(const BridgeClockLine& v, char* out, size_t size) {
  if (size == 0) return 0;
  char address[16];
  format_address(v.server_address, address, sizeof address);
  // Without compared samples the division would give NaN.
  const double ber_rate = v.ber_compared == 0 ? 0.0 : double(v.ber_mismatched) / double(v.ber_compared);
  // Arguments must keep the order of the conversions, and the casts give each the exact type its
  // conversion expects, since variadic arguments are not converted to fit.
  const int n = std::snprintf(
      out, size,
      "[KelvaneBridge] clock: addr=%s loopback=%d ptp=%d | maxgap=%lluus kgap=%lluus rxpeak=%.4f pullpeak=%.4f"
      " | rate pts=%llu raw=%.1f ppb spread=%.1f jit=%.0fus usable=%d prod=%+.1f/%+.1fppm%s void=%llu tstep=%llu"
      " | rxfill=%u rxunder=%llu txunder=%llu over=%llu trims=%llu pulls=%llu trimspl=%llu"
      " | blocks=%llu miss=%llu partial=%llu resync=%llu wr=%llu rd=%llu"
      " | bypass=%llu interp=%llu"
      " | jb_in=%llu jb_out=%llu jb_sil=%llu primes=%llu jbskip=%llu depth=%u/%u chg=%llu"
      " | ber on=%d lock=%d ch=%u cap=%llu cmp=%llu err=%llu rate=%.3e relock=%llu slip=%lld/%lld drop=%llu"
      " | txdup=%llu",
      address, int(v.loopback), int(v.ptp_active), ull(v.max_rx_gap_us), ull(v.max_kernel_gap_us), double(v.rx_peak),
      double(v.pull_peak), ull(v.rate_points), v.rate_raw_ppb, v.rate_spread, v.rate_jitter_ns / 1000.0,
      int(v.domain_rate_usable), v.production_ppm, v.production_window_ppm, v.production_warning ? "!" : "",
      ull(v.voids), ull(v.timeline_steps), unsigned(v.rx_fill), ull(v.rx_underruns), ull(v.tx_underruns),
      ull(v.overruns), ull(v.trims), ull(v.pulls), ull(v.trimmed_samples), ull(v.blocks_seen), ull(v.missed_blocks),
      ull(v.partial_blocks), ull(v.resyncs), ull(v.rx_written_samples), ull(v.host_frames_read),
      ull(v.resampler_bypass), ull(v.resampler_interp), ull(v.jb_in), ull(v.jb_out), ull(v.jb_silence),
      ull(v.primes), ull(v.rx_ring_writes), unsigned(v.rx_target_ms), unsigned(v.rx_trim_ms), ull(v.depth_changes),
      int(v.ber_active), int(v.ber_locked), unsigned(v.ber_channel), ull(v.ber_captured), ull(v.ber_compared),
      ull(v.ber_mismatched), ber_rate, ull(v.ber_relocks), ll(v.ber_slip_last), ll(v.ber_slip_total),
      ull(v.ber_drops), ull(v.identical_blocks));
  // A failed snprintf leaves no dependable text, so the buffer becomes an empty string.
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the uncut length: 700 bytes into a 256-byte buffer are reported as the 255
  // kept.
  return size_t(n) < size ? size_t(n) : size - 1;
}

void log_bridge_clock_line(DriverLog& log, const BridgeClockLine& values) {
  char line[BridgeClockLine::kTextSize];
  format_bridge_clock_line(values, line, sizeof line);
  log.logf("%s", line);
}

double production_window_ppm(uint64_t frames, uint64_t start_ns, uint64_t end_ns, uint32_t sample_rate) {
  // An end at or before the start would wrap the unsigned difference below.
  if (frames == 0 || sample_rate == 0 || end_ns <= start_ns) return 0.0;
  const double seconds = double(end_ns - start_ns) / 1e9;
  // In one second at 48000 Hz a single frame is already about 21 ppm, so shorter windows say
  // little.
  if (seconds < 1.0) return 0.0;
  // 480048 frames in 10 s at 48000 Hz give a ratio of 1.0001, hence +100 ppm.
  const double ppm = (double(frames) / seconds / double(sample_rate) - 1.0) * 1e6;
  return std::fabs(ppm) > 10000.0 ? 0.0 : ppm;
}

}  // namespace kel::driver
