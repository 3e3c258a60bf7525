#pragma once
// Durations in the nanoseconds that the host clock and the stream's time stamps count in.
#include <cstdint>

namespace kel::test {

inline constexpr int64_t kMs = 1'000'000;

}  // namespace kel::test
