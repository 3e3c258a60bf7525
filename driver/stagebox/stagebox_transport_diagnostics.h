#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/audio/event_ring.h"
#include "common/audio/flight_incident.h"
#include "common/audio/latency_histogram_store.h"
#include "driver/stagebox/dump_sink.h"
#include "driver/stagebox/flight_recorder.h"
#include "driver/stagebox/flight_ring.h"
#include "driver/stagebox/start_trace_record.h"
#include "platform/net/batch_receive.h"

namespace kel::driver {

// What a stagebox transport's dump reads besides its own instruments.
struct TransportDumpInputs {
  EventRing* io_events = nullptr;  // the playout's "io" ring
  uint64_t playout_generation = 0;
  uint32_t playout_fill_frames = 0;
  uint32_t quiesce_timeouts = 0;
  uint64_t reconfigure_dropped_frames = 0;
  uint64_t encode_errors = 0;
  uint64_t slice_drops = 0;
  uint64_t frame_drops = 0;
};

// The transport's instruments: three duration histograms with their side counters, the rx and tx
// event rings, the rx, io and tx flight rings, the receive timestamp coverage counters, and the
// incidents the dumps derive from them. The real-time threads only add (atomics, lock-free rings);
// takes, clears and dumps run on control threads, the dumps under diagnostics_lock().
class StageboxTransportDiagnostics {
 public:
  static constexpr size_t kIncidentSlots = 16;
  static constexpr size_t kMaxEventsPerDump = 1024;
  static constexpr size_t kChunk = 64;
  static constexpr size_t kNeighbours = 8;

  StageboxTransportDiagnostics() = default;
  StageboxTransportDiagnostics(const StageboxTransportDiagnostics&) = delete;
  StageboxTransportDiagnostics& operator=(const StageboxTransportDiagnostics&) = delete;

  // Histogram stores and the counters handed out with them (real-time producers add directly).
  LatencyHistogramStore rx_gap_hist;
  LatencyHistogramStore tx_packet_hist;
  LatencyHistogramStore tx_send_hist;
  std::atomic<uint64_t> rx_batches{0};
  std::atomic<uint64_t> rx_datagrams{0};
  std::atomic<uint64_t> failed_sends{0};
  // Event rings: "rx" (receive thread) and "tx" (transmit thread).
  EventRing rx_events;
  EventRing tx_events;
  // Flight rings, written only while flight recorders are on.
  FlightRing rx_flight;
  FlightRing io_flight;
  FlightRing tx_flight;

  // Receive thread: counts one datagram handed on, by where its receive time came from.
  void count_coverage(platform::net::ReceiveTimeSource source);
  uint64_t coverage_requested() const { return coverage_requested_.load(std::memory_order_relaxed); }
  uint64_t coverage_present() const { return coverage_present_.load(std::memory_order_relaxed); }
  uint64_t coverage_missing() const { return coverage_missing_.load(std::memory_order_relaxed); }
  uint64_t coverage_truncated() const { return coverage_truncated_.load(std::memory_order_relaxed); }
  uint64_t coverage_stale() const { return coverage_stale_.load(std::memory_order_relaxed); }

  // Turns the flight recorders on for good.
  void enable_flight_recorders() { flight_recorders_on_.store(true, std::memory_order_relaxed); }
  bool flight_recorders_on() const { return flight_recorders_on_.load(std::memory_order_relaxed); }

  // Empties the three histograms with their maxima and the failed-send, batch and datagram counts.
  void clear_histograms();
  // Empties the receive-gap histogram and its maximum.
  void clear_rx_gap_histogram() { rx_gap_hist.clear(); }
  // Empties the three flight rings and the coverage counters.
  void clear_flight_and_coverage();

  // Takes a histogram into out (and its counters into the non-null pointers); always true.
  bool take_rx_gap_histogram(LatencyHistogram& out);
  bool take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches_out, uint64_t* rx_datagrams_out);
  bool take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends_out);

  // Writes the event lines of the io, rx and tx rings (at most 1024 records each), the flight
  // recorder incidents and coverage line (when on), and the reconfigure and transmit-drop lines
  // when their counters changed. Takes diagnostics_lock().
  void dump_events(size_t device_index, DumpSink line, const TransportDumpInputs& inputs);
  // Writes the summary and detail lines of a finished start trace. The caller holds diagnostics_lock().
  static void format_start_trace(const StartTraceRecord* records, size_t n, size_t device_index, DumpSink line);

  // Copies the incident store (slot order) and its two counts, under diagnostics_lock().
  void copy_incidents(FlightIncident* out, uint32_t* stored, uint32_t* write) const;
  uint64_t incidents_total() const;
  // Copies the incident store with its three counts in one hold of diagnostics_lock().
  void copy_incident_store(FlightIncident* out, uint32_t* stored, uint32_t* write, uint64_t* total) const;
  std::mutex& diagnostics_lock() const { return lock_; }

  // ns difference to µs, truncated toward zero and limited to +-2,000,000,000.
  static int32_t to_us(int64_t ns);

 private:
  void dump_event_ring(EventRing& ring, const char* name, size_t index, DumpSink line,
                       const TransportDumpInputs& inputs);
  void dump_flight_recorders(size_t index, DumpSink line);
  void store_incident(FlightIncident incident);

  std::atomic<uint64_t> coverage_requested_{0};
  std::atomic<uint64_t> coverage_present_{0};
  std::atomic<uint64_t> coverage_missing_{0};
  std::atomic<uint64_t> coverage_truncated_{0};
  std::atomic<uint64_t> coverage_stale_{0};
  std::atomic<bool> flight_recorders_on_{false};

  mutable std::mutex lock_;
  FlightRecorder recorders_[3];  // rx, io, tx
  std::array<FlightIncident, kIncidentSlots> incidents_{};
  uint32_t incidents_stored_ = 0;
  uint32_t incident_write_ = 0;
  uint64_t incidents_total_ = 0;
  uint64_t reported_quiesce_timeouts_ = 0;
  uint64_t reported_reconfigure_drops_ = 0;
  uint64_t reported_encode_errors_ = 0;
  uint64_t reported_slice_drops_ = 0;
  uint64_t reported_frame_drops_ = 0;
};

}  // namespace kel::driver
