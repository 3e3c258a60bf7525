#pragma once
#include <cstdint>
#include <vector>

#include "driver/stagebox/decoded_packet.h"

namespace kel::test {

// A decoded frame-major datagram of channels x frames samples starting at channel first of a block of
// total channels; samples must outlive its use.
inline net::DecodedPacket packet(uint32_t seq, uint16_t channels, uint16_t total, uint16_t frames, uint16_t first,
                                 const std::vector<float>& samples) {
  net::DecodedPacket d;
  d.sequence = seq;
  d.channels = channels;
  d.total_channels = total;
  d.frames = frames;
  d.first_channel = first;
  d.flags = net::DecodedPacket::kFlagFrameMajor;
  d.samples = samples.data();
  d.sample_count = uint64_t(channels) * frames;
  d.valid = true;
  return d;
}

}  // namespace kel::test
