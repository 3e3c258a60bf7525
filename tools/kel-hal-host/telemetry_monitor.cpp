/*
 * Samples the driver's telemetry page and formats a snapshot as one line of text. Each sample
 * opens the channel, reads once and closes it again. A good read replaces the last sample and
 * joins a bounded history; a failed one leaves both untouched, raises the failure count and keeps
 * the reason.
 */
#include "tools/kel-hal-host/telemetry_monitor.h"

#include <cmath>
#include <cstdio>

#include "common/telemetry/telemetry_shm_path.h"

namespace kel::halhost {
namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

TelemetryMonitor::TelemetryMonitor(std::string path)
    : path_(path.empty() ? kel::driver::telemetry_shm_path() : std::move(path)) {}

bool TelemetryMonitor::sample(double t_s) {
  // A fresh open per read: the writer may create or replace the file at any time.
  channel_ = std::make_unique<kel::driver::DriverShmChannel>(path_, false);
  std::string error;
  if (!channel_->open(&error)) {
    // The fallback text keeps problem_ from being empty after a failure, because an empty problem
    // means the last read was good.
    problem_ = error.empty() ? "the telemetry page cannot be opened" : error;
    ++failed_reads_;
    return false;
  }
  kel::driver::TelemetryRead read;
  const kel::driver::TelemetryReadStatus status = channel_->read(read, &error);
  // Closed before the status is checked, so the failure return below does not leave the channel
  // open.
  channel_->close();
  if (status != kel::driver::TelemetryReadStatus::kOk) {
    problem_ = error.empty() ? "the telemetry page holds no snapshot" : error;
    ++failed_reads_;
    return false;
  }
  problem_.clear();
  last_.t_s = t_s;
  last_.sequence = read.sequence;
  last_.snapshot = read.snapshot;
  have_last_ = true;
  // At the limit the oldest sample makes room, so the history holds the latest stretch of a long
  // run.
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
  samples_.push_back(last_);
  return true;
}

const char* TelemetryMonitor::return_state_text(uint32_t state) {
  switch (state) {
    case 1: return "owner";
    case 2: return "denied";
    default: return "unknown";
  }
}

std::string TelemetryMonitor::line(const kel::driver::TelemetrySnapshot& s) {
  // A rate of 0 would break the latency division below, so 48000 stands in for it there; the line
  // still prints the rate as reported.
  const double rate = s.sample_rate ? double(s.sample_rate) : 48000.0;
  // Input latency counts the ring level plus one buffer: 480 + 480 frames at 48000 Hz give 20.0
  // ms.
  const double in_frames = s.ring_level_frames + double(s.buffer_frames);
  char rtt[32];
  // A negative round-trip time prints as "-", and so does NaN, which fails this comparison.
  if (s.net_rtt_us >= 0.0)
    std::snprintf(rtt, sizeof rtt, "%.2f ms", s.net_rtt_us / 1000.0);
  else
    std::snprintf(rtt, sizeof rtt, "-");
  char text[1024];
  std::snprintf(text, sizeof text,
                "%s | box %s \"%s\" (%s), outputs %s | %u Hz, buffer %u, packet %u, %u in / %u out%s | "
                "sent %llu datagrams (drops: %llu frames, %llu slices, %llu encode) | received %llu datagrams "
                "(foreign %llu, stale %llu) | concealment: %llu rebases, %llu trims (%llu crossfade, %llu flush), "
                "%llu margin growths, %llu host-skipped frames | input latency %.1f ms (ring %.1f/%u + buffer %u "
                "frames) | box clock %+.3f ppm (%s), correction %+.3f ppm | rtt %s",
                s.device_name[0] ? s.device_name : "(no device)", s.stagebox_ip[0] ? s.stagebox_ip : "-",
                s.card_name, s.latency_mode[0] ? s.latency_mode : "-", return_state_text(s.return_state),
                s.sample_rate, s.buffer_frames, s.tx_packet_frames, s.in_channels, s.out_channels,
                s.io_active ? "" : ", IO stopped", ull(s.tx_slices_sent), ull(s.tx_frame_drops),
                ull(s.tx_slice_drops), ull(s.tx_encode_errors), ull(s.coverage_requested), ull(s.rejected_datagrams),
                ull(s.stale_audio_discarded), ull(s.underrun_rebases), ull(s.drift_trims), ull(s.drift_crossfades),
                ull(s.drift_flushes), ull(s.margin_growths), ull(s.host_skipped_frames_playout),
                in_frames * 1000.0 / rate, s.ring_level_frames, s.ring_setpoint_frames, s.buffer_frames,
                s.rate_raw_ppm, s.rate_usable ? "usable" : "collecting", s.discipline_ppm, rtt);
  return text;
}

}  // namespace kel::halhost
