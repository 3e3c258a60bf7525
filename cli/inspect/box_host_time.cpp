#include "cli/inspect/box_host_time.h"

#include <limits>

namespace kel::cli {

uint64_t box_event_host_time(uint64_t box_time, std::optional<int64_t> offset) {
  if (!offset || box_time == 0) return 0;
  if (box_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // Only a negative offset can bring such a time back into the signed range.
    if (*offset >= 0) return 0;
    const uint64_t back = static_cast<uint64_t>(-(*offset + 1)) + 1;  // |offset| without overflow
    const uint64_t sum = box_time - back;
    return sum <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? sum : 0;
  }
  int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(box_time), *offset, &sum) || sum <= 0) return 0;
  return static_cast<uint64_t>(sum);
}

}  // namespace kel::cli
