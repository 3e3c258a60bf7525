#pragma once
// What a stagebox device's two streams report as their latency: the frames each direction holds
// between the host's buffer and the box's converters, as far as the host can see them.
#include <cstdint>

namespace kel::driver {

struct StreamLatencyInputs {
  bool io_running = false;
  // The playout's smoothed level at the start of a read, in frames; negative while not known (IO has
  // not run long enough since its start for the average to hold).
  double held_level = -1.0;
  // The playout's setpoint: the one it holds while IO runs, and the one it starts from at the current
  // IO size.
  uint32_t running_setpoint = 0;
  uint32_t start_setpoint = 0;
  uint32_t box_packet_frames = 0;     // frames per block the box sends
  uint32_t transmit_hold_frames = 0;  // what an IO cycle's output waits in the transmit ring
  double network_rtt_us = -1.0;       // the shortest round trip to the box; negative when not measured
  uint32_t rate = 0;
};

struct StreamLatencies {
  uint32_t input_frames = 0;
  uint32_t output_frames = 0;

  friend constexpr bool operator==(const StreamLatencies&, const StreamLatencies&) = default;
};

// The input stream holds the box's packet (its first frame waits for the last), the network's way up
// and what the playout holds (the level it keeps while IO runs, else the setpoint it starts from); the
// output stream holds what waits in the transmit ring and the network's way down. Each way of the
// network is half the shortest round trip, 0 when none was measured.
StreamLatencies compute_stream_latencies(const StreamLatencyInputs& in);

// True when a reported latency should change from `reported` to `now`: it moved by at least `step`
// frames (a packet), or `step` is 0.
constexpr bool latency_moved(uint32_t reported, uint32_t now, uint32_t step) {
  const uint32_t distance = now > reported ? now - reported : reported - now;
  return distance != 0 && distance >= step;
}

}  // namespace kel::driver
