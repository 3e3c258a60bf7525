#pragma once
#include <cstdint>

namespace kel::driver {

// The five object IDs of one stagebox device block.
struct StageboxObjectIds {
  uint32_t device;
  uint32_t input_stream;
  uint32_t output_stream;
  uint32_t volume;
  uint32_t mute;

  // The block of registry slot k: 10+5k .. 14+5k.
  static constexpr StageboxObjectIds for_slot(uint32_t k) {
    const uint32_t base = 10 + 5 * k;
    return StageboxObjectIds{base, base + 1, base + 2, base + 3, base + 4};
  }
};

}  // namespace kel::driver
