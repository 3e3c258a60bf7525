#pragma once
#include <cstdint>

namespace kel::driver {

// The sampled FNV-style hash the transmit thread uses to notice a block identical to the previous
// one: every stride-th 32-bit sample word of the block, stride = samples >> 9 for blocks of 513
// samples or more (else 1), lowered for blocks of 1024 or more samples of 2 or more channels until
// it is coprime with the channel count, so the sampled words fall on every channel.
uint64_t sampled_block_hash(const float* block, uint32_t samples, uint32_t channels);

// The stride sampled_block_hash uses.
uint32_t block_hash_stride(uint32_t samples, uint32_t channels);

}  // namespace kel::driver
