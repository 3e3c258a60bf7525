/*
 * Applies one observed IO size to the caller's learned size and candidate, keeping no state here.
 */
#include "driver/stagebox/io_size_learning.h"

#include <bit>

namespace kel::driver {

IoSizeLearning::Step IoSizeLearning::see(uint64_t size, bool settled, uint32_t* learned, uint32_t* candidate) {
  if (size != 0 && size == *learned) {
    *candidate = 0;
    return Step::kSame;
  }
  if (!in_range(size)) {
    *candidate = 0;
    return Step::kIgnored;
  }
  const uint32_t s = uint32_t(size);
  // With 512 settled, one 480 only becomes the candidate and a second is adopted; with nothing
  // settled, 256 is taken at once.
  if ((!settled && std::has_single_bit(s)) || s == *candidate) {
    *learned = s;
    *candidate = 0;
    return Step::kAdopted;
  }
  *candidate = s;
  return Step::kCandidate;
}

}  // namespace kel::driver
