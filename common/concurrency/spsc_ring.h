#pragma once
// Single-producer single-consumer ring of Capacity records of T. The producer (one real-time
// thread) pushes without locking or allocating; a record that finds the ring full is refused. The
// consumer takes records in order. The records live inside the ring, or with OnHeap in one block
// the constructor allocates (for rings too large to sit inside their owner).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace kel {

template <typename T, uint32_t Capacity, bool OnHeap = false>
class SpscRing {
  static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "the counters wrap modulo the capacity");

 public:
  static constexpr uint32_t kCapacity = Capacity;

  SpscRing() {
    if constexpr (OnHeap) slots_.reset(new T[Capacity]());
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer: appends record; false when the ring is full.
  bool push(const T& record) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    if (uint32_t(w - read_.load(std::memory_order_acquire)) >= Capacity) return false;
    slots_[w % Capacity] = record;
    write_.store(w + 1, std::memory_order_release);
    return true;
  }

  // Consumer: moves up to max oldest records to out; returns how many.
  size_t take(T* out, size_t max) {
    if (out == nullptr || max == 0) return 0;
    const uint32_t r = read_.load(std::memory_order_relaxed);
    const uint32_t available = write_.load(std::memory_order_acquire) - r;
    const size_t n = max < available ? max : available;
    for (size_t i = 0; i < n; ++i) out[i] = slots_[(r + uint32_t(i)) % Capacity];
    read_.store(r + uint32_t(n), std::memory_order_release);
    return n;
  }

  // Consumer: drops every waiting record.
  void clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

  // Records waiting (read first: write only grows and read never passes it).
  uint32_t fill() const {
    const uint32_t r = read_.load(std::memory_order_acquire);
    const uint32_t w = write_.load(std::memory_order_acquire);
    return w - r < Capacity ? w - r : Capacity;
  }

 private:
  std::conditional_t<OnHeap, std::unique_ptr<T[]>, std::array<T, Capacity>> slots_{};
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
};

}  // namespace kel
