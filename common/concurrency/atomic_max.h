#pragma once
#include <atomic>
#include <type_traits>

namespace kel {

// Raises target to value when value is larger; never lowers it. Lock-free, relaxed order.
template <typename T>
void atomic_max(std::atomic<T>& target, std::type_identity_t<T> value) {
  T seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace kel
