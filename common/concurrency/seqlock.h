#pragma once
// A small record published whole and read by any thread without a lock: a sequence counter
// around the record's words. A writer claims the counter (even to odd) before storing, so two
// writers never interleave; a reader retries until it copied one version between two equal even
// counts. Every word is an atomic, so no access is a data race.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace kel {

template <typename T>
class Seqlock {
  static_assert(std::is_trivially_copyable_v<T>, "published by copying its bytes");

 public:
  Seqlock() { write_words(T{}); }
  explicit Seqlock(const T& value) { write_words(value); }
  Seqlock(const Seqlock&) = delete;
  Seqlock& operator=(const Seqlock&) = delete;

  // Publishes value, spinning (then yielding) while another writer is inside.
  void store(const T& value) {
    for (unsigned spins = 0; !try_claim(); ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
    write_and_release(value);
  }

  // Publishes value unless another writer stays inside for `attempts` tries; false then, and
  // nothing changed. For real-time threads, which must not spin without bound.
  bool try_store(const T& value, int attempts) {
    for (int i = 0; i < attempts; ++i) {
      if (try_claim()) {
        write_and_release(value);
        return true;
      }
    }
    return false;
  }

  // Changes the published value in place: fn(T&) runs on a copy while this writer holds the
  // counter, so writers of different fields never undo each other. Spins (then yields) while
  // another writer is inside.
  template <typename Fn>
  void update(Fn&& fn) {
    for (unsigned spins = 0; !try_claim(); ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
    T value = read_words();
    fn(value);
    write_and_release(value);
  }
  // The same for real-time threads: false, and nothing changed, when another writer stays inside
  // for `attempts` tries.
  template <typename Fn>
  bool try_update(Fn&& fn, int attempts) {
    for (int i = 0; i < attempts; ++i) {
      if (try_claim()) {
        T value = read_words();
        fn(value);
        write_and_release(value);
        return true;
      }
    }
    return false;
  }
  // A consistent copy of the last value published; retries while a writer is inside.
  T load() const {
    T value;
    for (unsigned spins = 0; !try_copy(&value); ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
    return value;
  }

  // Copies a consistent value into out within `attempts` tries; false (out untouched) otherwise.
  bool try_load(T* out, int attempts) const {
    for (int i = 0; i < attempts; ++i) {
      if (try_copy(out)) return true;
    }
    return false;
  }

  // The counter: twice the writes begun, odd while one is inside.
  uint32_t sequence() const { return sequence_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kWords = (sizeof(T) + 7) / 8;

  bool try_claim() {
    uint32_t s = sequence_.load(std::memory_order_relaxed);
    if ((s & 1u) != 0) return false;
    return sequence_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void write_words(const T& value) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &value, sizeof value);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }

  // Only the writer holding the counter may call this: no other writer can change the words.
  T read_words() const {
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    T value;
    std::memcpy(&value, words, sizeof(T));
    return value;
  }
  void write_and_release(const T& value) {
    std::atomic_thread_fence(std::memory_order_release);
    write_words(value);
    sequence_.fetch_add(1, std::memory_order_release);
  }

  bool try_copy(T* out) const {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1u) != 0) return false;
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(out, words, sizeof(T));
    return true;
  }

  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

}  // namespace kel
