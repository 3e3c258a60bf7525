#pragma once
// Placing a box's monotonic time on the host clock through the box's clock offset.
#include <cstdint>
#include <optional>

namespace kel::cli {

// box_time + offset; 0 when no offset applies, box_time is 0, or the exact sum is not positive or
// does not fit a signed 64-bit number.
uint64_t box_event_host_time(uint64_t box_time, std::optional<int64_t> offset);

}  // namespace kel::cli
