/*
 * Hashes a block from a spread of its sample words, so large blocks cost about as much as small
 * ones.
 */
#include "driver/bridge/block_hash.h"

#include <cstring>
#include <numeric>

namespace kel::driver {

uint32_t block_hash_stride(uint32_t samples, uint32_t channels) {
  uint32_t stride = samples >= 513 ? samples >> 9 : 1;
  // 2048 samples of 2 channels start at stride 4, which would hit channel 0 only; 3 reaches both.
  if (channels >= 2 && samples >= 1024) {
    while (stride > 1 && std::gcd(stride, channels) != 1) --stride;
  }
  return stride == 0 ? 1 : stride;
}

uint64_t sampled_block_hash(const float* block, uint32_t samples, uint32_t channels) {
  uint64_t h = 0x14650FB0739D0383ull;
  if (block == nullptr) return h;
  const uint32_t stride = block_hash_stride(samples, channels);
  for (uint32_t i = 0; i < samples; i += stride) {
    uint32_t word;
    // Hashes the bit pattern, so 0.0 and -0.0 differ.
    std::memcpy(&word, block + i, sizeof word);
    h = (h ^ uint64_t(word)) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace kel::driver
