#pragma once
// The modelled round trip of the whole audio path: host buffers, network, the box's queues and
// its card, added up from the host and box latency segments.
#include <cstdint>
#include <string>
#include <utility>

namespace kel::driver {

struct LatencyModelInput {
  uint32_t rate = 0;          // the driver's sample rate, Hz
  uint32_t host_buffer = 0;   // the driver's IO buffer, frames
  uint32_t box_period = 0;    // the box's ALSA period, frames; 0 when the box did not say
  std::string latency_mode;   // the box's latency mode ("low" or another word)
  std::string audio_device;   // the box's ALSA device text ("hw:NAME,0")
  bool controller_present = false;  // the box reported a FireWire controller
};

// (true, round trip in milliseconds) when every figure the sum needs is known; (false, 0) for a
// zero rate or buffer, no card name, a card or rate without figures, or too many unknown host segments.
std::pair<bool, double> model_round_trip_latency(const LatencyModelInput& input);

}  // namespace kel::driver
