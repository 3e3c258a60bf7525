#pragma once
#include <cstdint>
#include <functional>

namespace kel::modules {

// A byte source: fills up to capacity bytes into the buffer and returns how many it placed there,
// 0 at the end of input (or when reading failed).
using PackageReader = std::function<uint64_t(uint8_t* buffer, uint64_t capacity)>;

}  // namespace kel::modules
