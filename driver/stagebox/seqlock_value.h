#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace kel::driver {

// A small record that one writer at a time publishes and any thread reads without a lock: a
// sequence counter around the record's words, so the writer never waits and a reader retries until
// it copied one consistent version. Every word is an atomic, so no access is a data race.
template <typename T>
class SeqlockValue {
  static_assert(std::is_trivially_copyable_v<T>, "published by copying its bytes");

 public:
  SeqlockValue() { store(T{}); }
  SeqlockValue(const SeqlockValue&) = delete;
  SeqlockValue& operator=(const SeqlockValue&) = delete;

  // Writer: publishes a new record. One writer at a time (the owner serialises writers).
  void store(const T& value) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &value, sizeof value);
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
  }

  // Any thread: a consistent copy of the last record published.
  T load() const {
    uint64_t words[kWords];
    for (;;) {
      const uint32_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1u) != 0) {
        std::this_thread::yield();
        continue;
      }
      for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) break;
    }
    T value;
    std::memcpy(&value, words, sizeof value);
    return value;
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + 7) / 8;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

}  // namespace kel::driver
