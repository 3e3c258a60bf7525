#pragma once
#include <cstdint>

namespace kel::driver {

// Channels per datagram the bridge records for an MTU and block size: 8 when block_frames is 0 or
// mtu < 60; otherwise the largest of 32, 16, 8, 4, 2 not above (mtu - 60) / (4 x block_frames), else 1.
uint32_t bridge_channels_per_datagram(uint32_t mtu, uint32_t block_frames);

}  // namespace kel::driver
