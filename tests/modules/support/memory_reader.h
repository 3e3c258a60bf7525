#pragma once
// A package reader over bytes in memory, handing out at most chunk bytes per call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "modules/package_reader.h"

namespace kel::test {

inline kel::modules::PackageReader memory_reader(std::string bytes, uint64_t chunk = 1 << 20) {
  auto state = std::make_shared<std::pair<std::string, uint64_t>>(std::move(bytes), 0);
  return [state, chunk](uint8_t* buffer, uint64_t capacity) -> uint64_t {
    const uint64_t left = state->first.size() - state->second;
    const uint64_t n = std::min({capacity, left, chunk});
    std::memcpy(buffer, state->first.data() + state->second, n);
    state->second += n;
    return n;
  };
}

}  // namespace kel::test
