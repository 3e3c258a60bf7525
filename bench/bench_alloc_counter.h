#pragma once
// Counts the heap allocations a benchmark thread makes while counting is on; every benchmark
// links this, so operator new is replaced once for all of them.
#include <cstdint>

namespace kel::bench {
extern thread_local bool t_counting;
extern thread_local uint64_t t_allocations;
}  // namespace kel::bench
