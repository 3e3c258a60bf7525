#pragma once
#include <cstdint>

namespace kel::driver {

// What the control side sets for a stagebox transport's data path, published whole: the real-time
// threads copy it once per turn (or per IO call), so no turn mixes an old value with a new one.
struct TransportSettings {
  uint32_t rate = 48000;            // the stream's sample rate
  uint32_t input_channels = 18;     // the channels a device carries from the box
  uint16_t mtu = 1500;              // the largest datagram the packetizer builds for
  uint8_t latency_mode_file = 0;    // the tuning file asks for low latency
  double ring_gain_ppb = 500.0;     // clock correction per frame the ring stands off its setpoint
  double ring_max_ppb = 20000.0;    // limit of that correction
  double rate_hold = 1.0;           // share of the box's measured rate that the correction keeps
};

}  // namespace kel::driver
