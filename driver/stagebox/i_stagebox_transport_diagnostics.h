#pragma once
#include <cstddef>
#include <cstdint>

#include "common/audio/latency_histogram.h"
#include "driver/stagebox/dump_sink.h"
#include "driver/stagebox/playout_stats.h"

namespace kel::driver {

// What a stagebox device reads of its transport's instruments for statistics, telemetry and dumps,
// on control threads only. "take" operations return a value and reset it. A transport without
// instruments (a test fake) does not implement it.
class IStageboxTransportDiagnostics {
 public:
  virtual ~IStageboxTransportDiagnostics() = default;

  virtual PlayoutStats playout_stats() const = 0;
  // The margin and IO quantum the playout would hold for an IO size of host_frames.
  virtual PlayoutMargin playout_margin(uint32_t host_frames) const = 0;
  // High byte: source (2 file, 1 box, 0 none); low byte: 1 low latency, 0 reserve.
  virtual uint16_t latency_mode() const = 0;
  // True once after the latency mode changed.
  virtual bool take_latency_mode_changed() = 0;
  // The box's rate against the host clock, gated and raw, in parts per billion, and the points behind it.
  virtual double rate_estimate_ppb() const = 0;
  virtual bool rate_estimate_usable() const = 0;
  virtual double rate_estimate_raw_ppb() const = 0;
  virtual uint64_t rate_points() const = 0;
  virtual bool domain_rate_usable() const = 0;
  virtual double domain_rate_ppb() const = 0;
  virtual uint64_t take_max_rx_gap_ns() = 0;
  virtual uint64_t take_max_tx_interval_ns() = 0;
  virtual uint64_t take_max_tx_packet_ns() = 0;
  // Each hands over a histogram once; false when there is none.
  virtual bool take_rx_gap_histogram(LatencyHistogram& out) = 0;
  virtual bool take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches, uint64_t* rx_datagrams) = 0;
  virtual bool take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends) = 0;
  // Last echo round trip in microseconds; -1.0 when unknown.
  virtual double echo_rtt_us() const = 0;
  // Hand each dump line of device device_index to sink.
  virtual void dump_events(size_t device_index, DumpSink sink) = 0;
  virtual void dump_start_trace(size_t device_index, DumpSink sink) = 0;
};

}  // namespace kel::driver
