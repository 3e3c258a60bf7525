#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// Where a block assembler may collect a block instead of its own buffer: typically the free region of
// the ring the owner would copy the finished block into, so the samples are copied only once.
class IBlockTarget {
 public:
  virtual ~IBlockTarget() = default;
  // The buffer of samples floats (frame-major) to collect the block with this sequence in, or nullptr
  // for the assembler's own buffer. The buffer must stay untouched by anyone else until the assembler
  // hands the block out, drops it, or gives the buffer back through detach_target.
  virtual float* block_target(uint32_t sequence, size_t samples) = 0;
};

}  // namespace kel::driver
