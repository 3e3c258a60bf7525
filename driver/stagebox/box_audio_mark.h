#pragma once
// Where the box's capture stream stood when the host last took a datagram of it: how many audio
// datagrams from the box the host has taken in all, and the block sequence and first channel of the
// last one. With the box's own count of what it sent through that datagram, a loss anywhere before
// it is exact to the datagram, whatever was still on its way when the host stopped.
#include <cstdint>

namespace kel::driver {

struct BoxAudioMark {
  uint64_t datagrams = 0;      // audio datagrams taken from the box's address
  uint32_t last_sequence = 0;  // block sequence of the last one
  uint16_t last_first_channel = 0;
  uint16_t taken = 0;          // 1 once a datagram was taken
};

}  // namespace kel::driver
