/*
 * Rounds a quotient of MTU and block size down to a power of two.
 */
#include "driver/bridge/bridge_datagram_width.h"

#include <initializer_list>

namespace kel::driver {

uint32_t bridge_channels_per_datagram(uint32_t mtu, uint32_t block_frames) {
  if (block_frames == 0 || mtu < 60) return 8;
  // MTU 1500 with 64 frames: 1440 / 256 = 5, so 4.
  const uint64_t q = uint64_t(mtu - 60) / (4ull * block_frames);
  for (uint32_t width : {32u, 16u, 8u, 4u, 2u})
    if (q >= width) return width;
  return 1;
}

}  // namespace kel::driver
