#pragma once
#include <cstdint>

namespace kel {

// Time from then to now on one monotonic clock; 0 when then is not before now (an unset or racing
// stamp never reads as a huge age).
inline uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace kel
