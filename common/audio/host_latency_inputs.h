#pragma once
#include <cstdint>
#include <limits>

namespace kel::driver {

// What the host side's latency model is computed from.
struct HostLatencyInputs {
  uint32_t rate = 0;
  uint32_t host_buffer_frames = 0;
  uint32_t output_safety_frames = 0;
  uint32_t input_safety_frames = 0;
  uint32_t packet_frames = 0;
  uint32_t margin_frames = 0;
  uint32_t quantum_frames = 0;
  double echo_rtt_us = std::numeric_limits<double>::quiet_NaN();  // not-a-number: not measured
};

}  // namespace kel::driver
