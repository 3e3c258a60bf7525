#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wire/stagebox_geometry.h"
#include "driver/stagebox/return_state.h"
#include "driver/stagebox/stagebox_output_gain.h"

namespace kel::driver {

// What a stagebox device needs of the network transport to its box for IO and control: start and
// stop, the rate, the claim, frames in and out with the IO cycle's notes, the clock correction and
// the box's geometry and return state. Frames are interleaved 32-bit floats. The instruments are
// IStageboxTransportDiagnostics.
class IStageboxTransport {
 public:
  virtual ~IStageboxTransport() = default;

  // Opens the socket, starts the beacon and the threads; false with last_error() filled on failure.
  virtual bool start(uint32_t rate, uint32_t buffer_frames) = 0;
  // Stops everything; nothing when stopped.
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  // A copy of the last start failure or status text (empty when none).
  virtual std::string last_error() const = 0;

  // Asks the box for a new rate (48000 or 96000); false for another rate or when the box is owned elsewhere.
  virtual bool request_sample_rate(uint32_t rate) = 0;
  // Takes a new rate.
  virtual void set_sample_rate(uint32_t rate) = 0;
  // Frames per audio packet; 0 means 32.
  virtual void set_packet_frames(uint32_t frames) = 0;
  virtual uint32_t packet_frames() const = 0;
  // Frames a written sample waits at most in the transmit ring before its packet leaves.
  virtual uint32_t transmit_target_frames() const = 0;
  // The device's HAL buffer size, for the transmit pause detector.
  virtual void set_host_buffer_frames(uint32_t frames) = 0;
  // The device's volume and mute record, passed once.
  virtual void set_output_gain(StageboxOutputGain* gain) = 0;
  // Claims or releases the box's outputs.
  virtual void set_claim(bool on) = 0;
  // Control side, once the IO thread has stopped writing: returns when every whole packet written so
  // far has been sent and counted; false when timeout_ns passed first or the transport is stopped.
  virtual bool send_written_output(uint64_t timeout_ns) = 0;
  // Asks the playout to record a start trace.
  virtual void arm_start_trace() = 0;

  // IO thread: reads input frames from the playout; the number of frames written (0 when stopped).
  virtual size_t read_frames(float* dst, size_t frames, uint32_t channels) = 0;
  // IO thread: applies the output gain to src in place and queues it; the number of frames accepted.
  virtual size_t write_frames(float* src, size_t frames, uint32_t channels) = 0;
  // IO thread: the read path skipped whole IO cycles.
  virtual void note_input_gap(uint32_t frames) = 0;
  // IO thread: conceals skipped output cycles.
  virtual void fill_output_gap(uint32_t frames, uint32_t channels) = 0;
  // IO thread: the IO cycle size seen by the read path.
  virtual void note_io_cycle_frames(uint32_t frames) = 0;
  // Rate correction for the device's zero timestamps, in parts per billion, and whether it holds.
  virtual double clock_correction_ppb() const = 0;
  virtual bool clock_correction_valid() const = 0;

  // A copy of the box's geometry and its change counter.
  virtual StageboxGeometry geometry() const = 0;
  virtual uint64_t geometry_generation() const = 0;
  // Adopts the channel counts of a geometry for the current rate.
  virtual void apply_geometry(const StageboxGeometry& geometry) = 0;
  virtual ReturnState return_state() const = 0;
};

}  // namespace kel::driver
