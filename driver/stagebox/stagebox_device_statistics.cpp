// A stagebox device's statistics step and reports, run on the main queue: they read what the IO
// path and the transport counted and write it to the driver log as fixed-format lines.
#include <cmath>
#include <limits>

#include "common/audio/host_latency_segments.h"
#include "common/concurrency/atomic_max.h"
#include "driver/core/driver_log.h"
#include "driver/stagebox/latency_report.h"
#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/stagebox_report_lines.h"
#include "platform/host_time.h"

namespace kel::driver {
namespace {

// Collects what the IO path and the transport have counted and turns it into log lines and
// telemetry. A new buffer-size stamp and the first-write signal are handled whenever they are
// present; the longer set of lines follows only when the first-read signal is set. Many figures
// are reset as they are taken, so they cover the time since the previous report and must be read
// once. NaN marks a value that is not known.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void StageboxDevice::report_statistics() {
  // Held for the whole report, so the transport and diagnostics pointers are read under it. The
  // mutex is not recursive: nothing called from here may lock it again.
  std::lock_guard<std::mutex> c(claim_lock_);
  IStageboxTransport* t = transport_.get();
  IStageboxTransportDiagnostics* d = diagnostics_;
  char line[kReportLineSize];

  // Taking the stamp leaves 0, meaning nothing new, so one stamp is reported at most once. The low
  // half is the frame count and the high half the running number. Without a transport or
  // diagnostics it is dropped.
  const uint64_t stamp = buffer_stamp_.exchange(0, std::memory_order_relaxed);
  if (stamp != 0 && t && d) {
    const uint32_t frames = uint32_t(stamp);
    const PlayoutMargin margin = d->playout_margin(frames);
    HostLatencyInputs inputs;
    inputs.rate = rate();
    inputs.host_buffer_frames = frames;
    inputs.packet_frames = t->packet_frames();
    inputs.margin_frames = margin.margin_frames;
    inputs.quantum_frames = margin.quantum_frames;
    inputs.echo_rtt_us = kNone;
    report_latency_segments(inputs, uint32_t(stamp >> 32), *this);
  }

  // The acquire exchange comes first so that the relaxed loads of the signal's fields cannot move
  // ahead of it.
  if (write_first_signal_.set.exchange(0, std::memory_order_acquire) != 0) {
    format_write_mix_line(line, sizeof line, index_, write_first_signal_.io_number.load(std::memory_order_relaxed),
                          write_first_signal_.frames.load(std::memory_order_relaxed), outputs(),
                          write_first_signal_.peak.load(std::memory_order_relaxed));
    log_->logf("%s", line);
  }

  // Without a new read signal the report ends here, and the largest write gap and the duration
  // histograms go on gathering until a later full report.
  if (read_first_signal_.set.exchange(0, std::memory_order_acquire) == 0) return;
  // Timing starts after the early return, so only full reports count towards report_max_ns_.
  const uint64_t started = platform::host_ticks();
  const uint32_t frames = read_first_signal_.frames.load(std::memory_order_relaxed);
  format_read_input_line(line, sizeof line, index_, read_first_signal_.io_number.load(std::memory_order_relaxed),
                         frames, inputs(), read_first_signal_.peak.load(std::memory_order_relaxed));
  log_->logf("%s", line);
  if (t && d) {
    // One snapshot serves the clock, latency and pause lines, so their playout figures agree; the
    // playout summary fetches its own.
    const PlayoutStats stats = d->playout_stats();
    if (d->take_latency_mode_changed()) report_latency_mode();

    ClockLineValues clock;
    clock.raw_ppb = d->rate_estimate_raw_ppb();
    clock.raw_usable = d->rate_estimate_usable();
    clock.points = d->rate_points();
    clock.ring_level = stats.ring_level;
    clock.setpoint = stats.setpoint;
    clock.correction_ppb = t->clock_correction_ppb();
    clock.domain_usable = d->domain_rate_usable();
    clock.domain_ppb = d->domain_rate_ppb();
    format_clock_line(line, sizeof line, index_, clock);
    log_->logf("%s", line);

    report_playout_summary();
    report_latency_observation(frames, stats);

    PauseLineValues pauses;
    pauses.rx_gap_ns = d->take_max_rx_gap_ns();
    pauses.tx_interval_ns = d->take_max_tx_interval_ns();
    pauses.tx_call_ns = d->take_max_tx_packet_ns();
    // Reading the gap also resets it, so the value is kept in pauses for both the log line and the
    // telemetry below.
    pauses.cycle_gap_ns = max_write_gap_ns_.exchange(0, std::memory_order_relaxed);
    pauses.host_skips = input_cycles_.gap_events();
    pauses.host_skipped_frames = input_cycles_.skipped_frames();
    pauses.playout_skipped_frames = stats.frames_skipped;
    format_pause_line(line, sizeof line, index_, pauses);
    log_->logf("%s", line);

    // Takes report_max_ns_ before this report's own time is added at the end, so the line shows
    // the longest of the earlier reports.
    report_distributions();
    publish_telemetry(io_running(), pauses.rx_gap_ns, pauses.tx_interval_ns, pauses.tx_call_ns, pauses.cycle_gap_ns);
  }
  const uint64_t elapsed_ticks = platform::host_ticks() - started;
  // The 128-bit product keeps ticks times numer from overflowing. With a timebase of 125/3, 2400
  // ticks become 100000 ns; a zero denom gives 0 instead of a division by zero.
  const uint64_t elapsed_ns =
      timebase_.denom != 0 ? uint64_t((unsigned __int128)elapsed_ticks * timebase_.numer / timebase_.denom) : 0;
  kel::atomic_max(report_max_ns_, elapsed_ns);
}

void StageboxDevice::report_latency_mode() {
  IStageboxTransportDiagnostics* d = diagnostics_;
  if (!d) return;
  char line[kReportLineSize];
  format_latency_mode_line(line, sizeof line, index_, d->latency_mode());
  log_->logf("%s", line);
}

void StageboxDevice::report_playout_summary() {
  IStageboxTransportDiagnostics* d = diagnostics_;
  if (!d) return;
  char line[kReportLineSize];
  format_playout_summary_line(line, sizeof line, index_, d->playout_stats(), underruns(), timeline_jumps());
  log_->logf("%s", line);
}

void StageboxDevice::report_latency_observation(uint32_t frames, const PlayoutStats& stats) {
  IStageboxTransportDiagnostics* d = diagnostics_;
  if (!d) return;
  const uint32_t quantum = d->playout_margin(frames).quantum_frames;
  // Frames held beyond one quantum: a ring level of 200.5 with a quantum of 128 gives 72.5. The
  // result is negative when the ring holds less than a quantum.
  const double margin =
      (quantum != 0 && stats.ring_level > 0.0f) ? double(stats.ring_level) - double(quantum) : kNone;
  const uint32_t r = rate();
  const double echo = d->echo_rtt_us();
  // Half the round trip, in frames: 1000 us at 48000 Hz gives 24. A NaN echo fails the comparison
  // and so also ends as kNone.
  const double net = (r != 0 && echo >= 0.0) ? double(r) * echo * 0.5 / 1e6 : kNone;
  char text[232];
  // When the formatter returns false, no line is logged.
  if (!format_latency_observation(text, sizeof text, double(steady_ns_()) / 1e9, r, margin, net)) return;
  log_->logf("Stagebox#%zu [LatencyObs] %s", index_, text);
}

void StageboxDevice::report_distributions() {
  IStageboxTransportDiagnostics* d = diagnostics_;
  if (!d) return;
  char line[kReportLineSize];
  LatencyHistogram h;
  if (d->take_rx_gap_histogram(h)) {
    format_rx_gap_distribution_line(line, sizeof line, index_, h);
    log_->logf("%s", line);
  }

  LatencyHistogram read_input;
  LatencyHistogram write_mix;
  // The two IO histograms and the longest report time are logged on each pass, whereas the other
  // distributions appear only when their take call returns true.
  read_input_durations_.take(read_input);
  write_mix_durations_.take(write_mix);
  const uint64_t report_max = report_max_ns_.exchange(0, std::memory_order_relaxed);
  format_io_time_distribution_line(line, sizeof line, index_, read_input, write_mix, report_max);
  log_->logf("%s", line);

  // h is reused, so it is cleared to keep the receive-gap counts out of the next histogram.
  h = LatencyHistogram{};
  uint64_t batches = 0;
  uint64_t datagrams = 0;
  if (d->take_tx_packet_histogram(h, &batches, &datagrams)) {
    format_tx_packet_distribution_line(line, sizeof line, index_, h, batches, datagrams);
    log_->logf("%s", line);
  }

  h = LatencyHistogram{};
  uint64_t failed = 0;
  if (d->take_tx_send_histogram(h, &failed)) {
    format_tx_send_distribution_line(line, sizeof line, index_, h, failed);
    log_->logf("%s", line);
  }
}

}  // namespace kel::driver
