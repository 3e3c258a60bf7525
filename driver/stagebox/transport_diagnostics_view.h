#pragma once
#include <cstddef>
#include <cstdint>

#include "common/concurrency/seqlock.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/claim_keeper.h"
#include "driver/stagebox/i_stagebox_transport_diagnostics.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "driver/stagebox/stagebox_receiver.h"
#include "driver/stagebox/stagebox_sender.h"
#include "driver/stagebox/stagebox_transport_diagnostics.h"
#include "driver/stagebox/transport_settings.h"
#include "driver/stagebox/udp_box_link.h"

namespace kel::driver {

// The pieces of a stagebox transport that its diagnostics read.
struct TransportParts {
  const kel::Seqlock<TransportSettings>& settings;
  const UdpBoxLink& link;
  const ClaimKeeper& claims;
  StageboxSender& sender;      // its maxima are taken
  StageboxReceiver& receiver;  // its maxima and latency-mode flag are taken
  StageboxInputPlayout& playout;
  StageboxTransportDiagnostics& instruments;
};

// What a stagebox device reads of its UDP transport's instruments for statistics, telemetry and
// dumps, read straight from the transport's parts. Control threads only.
class TransportDiagnosticsView : public IStageboxTransportDiagnostics {
 public:
  explicit TransportDiagnosticsView(TransportParts parts) : parts_(parts) {}

  PlayoutStats playout_stats() const override;
  PlayoutMargin playout_margin(uint32_t host_frames) const override;
  uint16_t latency_mode() const override;
  bool take_latency_mode_changed() override;
  double rate_estimate_ppb() const override;
  bool rate_estimate_usable() const override;
  double rate_estimate_raw_ppb() const override;
  uint64_t rate_points() const override;
  bool domain_rate_usable() const override;
  double domain_rate_ppb() const override;
  uint64_t take_max_rx_gap_ns() override;
  uint64_t take_max_tx_interval_ns() override;
  uint64_t take_max_tx_packet_ns() override;
  bool take_rx_gap_histogram(LatencyHistogram& out) override;
  bool take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches, uint64_t* rx_datagrams) override;
  bool take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends) override;
  double echo_rtt_us() const override;
  void dump_events(size_t device_index, DumpSink sink) override;
  void dump_start_trace(size_t device_index, DumpSink sink) override;

  // Says once, through sink, when the box's capture audio carries another channel count than the
  // box announces (its inputs then stay silent); said again only after a dump without such audio.
  void say_capture_mismatch(size_t device_index, DumpSink sink);
  // Fills the transport-only part of a telemetry snapshot: send and receive counters, timestamp
  // coverage, box address, card name, latency mode and the incident store.
  void fill_telemetry(TelemetrySnapshot& snapshot) const;

 private:
  TransportParts parts_;
  // Written only by dump_events: the refusals already said, and whether a run of them is being said.
  uint64_t mismatch_rejects_seen_ = 0;
  bool mismatch_said_ = false;
};

}  // namespace kel::driver
