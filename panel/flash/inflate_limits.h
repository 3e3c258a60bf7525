#pragma once
#include <cstdint>

namespace kel::driver::flash {

// Bounds of one unpacking of an image to a temporary file: the image may not grow past
// max_output_bytes, nor leave less than min_free_bytes free on the output's file system.
struct InflateLimits {
  uint64_t max_output_bytes = 8ull << 30;
  uint64_t min_free_bytes = 256ull << 20;
};

}  // namespace kel::driver::flash
