#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/audio/latency_histogram.h"
#include "common/wire/stagebox_geometry.h"
#include "driver/stagebox/playout_stats.h"
#include "driver/stagebox/return_state.h"
#include "driver/stagebox/stagebox_output_gain.h"

namespace kel::driver {

// What a stagebox device needs of the network transport to its box. Frames are interleaved
// 32-bit floats; "take" operations return a value and reset it to zero.
class IStageboxTransport {
 public:
  virtual ~IStageboxTransport() = default;

  // Asks the box for a new rate (48000 or 96000); false for another rate or when the box is owned elsewhere.
  virtual bool request_sample_rate(uint32_t rate) = 0;
  // Opens the socket, starts the beacon and the threads; false with last_error() filled on failure.
  virtual bool start(uint32_t rate, uint32_t buffer_frames) = 0;
  // Stops everything; nothing when stopped.
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  // Takes a new rate.
  virtual void set_sample_rate(uint32_t rate) = 0;
  // Reads input frames from the playout; the number of frames written (0 when stopped).
  virtual size_t read_frames(float* dst, size_t frames, uint32_t channels) = 0;
  // Applies the output gain to src in place and queues it; the number of frames accepted.
  virtual size_t write_frames(float* src, size_t frames, uint32_t channels) = 0;
  // The device's volume and mute record, passed once.
  virtual void set_output_gain(StageboxOutputGain* gain) = 0;
  // Frames per audio packet; 0 means 32.
  virtual void set_packet_frames(uint32_t frames) = 0;
  // Asks the playout to record a start trace.
  virtual void arm_start_trace() = 0;
  // Claims or releases the box's outputs.
  virtual void set_claim(bool on) = 0;
  // The read path skipped whole IO cycles.
  virtual void note_input_gap(uint32_t frames) = 0;
  // Conceals skipped output cycles.
  virtual void fill_output_gap(uint32_t frames, uint32_t channels) = 0;
  // The IO cycle size seen by the read path.
  virtual void note_io_cycle_frames(uint32_t frames) = 0;
  // A copy of the last start failure or status text (empty when none).
  virtual std::string last_error() const = 0;
  virtual double rate_estimate_ppb() const = 0;
  virtual bool rate_estimate_usable() const = 0;
  // Rate correction for the device's zero timestamps, in parts per billion, and whether it holds.
  virtual double clock_correction_ppb() const = 0;
  virtual bool clock_correction_valid() const = 0;
  // A copy of the box's geometry and its change counter.
  virtual StageboxGeometry geometry() const = 0;
  virtual uint64_t geometry_generation() const = 0;
  // Adopts the channel counts of a geometry for the current rate.
  virtual void apply_geometry(const StageboxGeometry& geometry) = 0;
  virtual ReturnState return_state() const = 0;
  virtual bool take_latency_mode_changed() = 0;
  // High byte: source (2 file, 1 box, 0 none); low byte: 1 low latency, 0 reserve.
  virtual uint16_t latency_mode() const = 0;
  // The device's HAL buffer size, for the transmit pause detector.
  virtual void set_host_buffer_frames(uint32_t frames) = 0;
  virtual PlayoutStats playout_stats() const = 0;
  virtual uint32_t packet_frames() const = 0;
  virtual PlayoutMargin playout_margin(uint32_t host_frames) const = 0;
  virtual double rate_estimate_raw_ppb() const = 0;
  virtual uint64_t rate_points() const = 0;
  virtual bool domain_rate_usable() const = 0;
  virtual double domain_rate_ppb() const = 0;
  virtual uint64_t take_max_rx_gap_ns() = 0;
  virtual uint64_t take_max_tx_interval_ns() = 0;
  virtual bool take_rx_gap_histogram(LatencyHistogram& out) = 0;
  virtual bool take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches, uint64_t* rx_datagrams) = 0;
  virtual bool take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends) = 0;
  virtual uint64_t take_max_tx_packet_ns() = 0;
  // Last echo round trip in microseconds; -1.0 when unknown.
  virtual double echo_rtt_us() const = 0;
  // Hands each dump line to line().
  virtual void dump_events(size_t device_index, void (*line)(const char*)) = 0;
  virtual void dump_start_trace(size_t device_index, void (*line)(const char*)) = 0;
};

}  // namespace kel::driver
