#pragma once
// A value that many threads read without locks while a writer replaces it whole. A reader sees
// either the old or the new value, and a replaced value is freed only after every reader that
// could still see it has left. Readers never allocate, lock or wait; the publisher waits for them.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace kel::net {

template <typename T>
class PublishedSnapshot {
 public:
  // Publishes initial, which must not be null.
  explicit PublishedSnapshot(std::unique_ptr<const T> initial) : current_(initial.release()) {}
  // Frees the current value; no reader may be active.
  ~PublishedSnapshot() { delete current_.load(std::memory_order_acquire); }
  PublishedSnapshot(const PublishedSnapshot&) = delete;
  PublishedSnapshot& operator=(const PublishedSnapshot&) = delete;

  // Keeps the value that was current when it was made alive for as long as it exists.
  // Never allocates, locks or waits.
  class Reader {
   public:
    explicit Reader(const PublishedSnapshot& owner) noexcept
        : owner_(owner), side_(owner.epoch_.load(std::memory_order_relaxed) & 1u) {
      // The count must be raised before the pointer is read (both sequentially consistent), so a
      // publisher that swapped the pointer first is bound to see this reader.
      owner_.readers_[side_].count.fetch_add(1, std::memory_order_seq_cst);
      value_ = owner_.current_.load(std::memory_order_seq_cst);
    }
    ~Reader() { owner_.readers_[side_].count.fetch_sub(1, std::memory_order_release); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    const PublishedSnapshot& owner_;
    const uint32_t side_;
    const T* value_ = nullptr;
  };

  // Makes next (not null) the current value, waits until no reader can still hold the previous one
  // and frees it. Publishers are serialised; a thread must not publish while it holds a Reader of
  // this snapshot (it would wait for itself).
  void publish(std::unique_ptr<const T> next) {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    std::unique_ptr<const T> previous(current_.exchange(next.release(), std::memory_order_seq_cst));
    wait_for_readers();
  }

 private:
  // Every reader that may have read the previous pointer raised one of the two counts before the
  // swap. Flipping the epoch sends new readers to the other count, so each wait ends once the
  // readers already counted there leave.
  void wait_for_readers() {
    for (int phase = 0; phase < 2; ++phase) {
      const uint32_t side = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1u;
      while (readers_[side].count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

  struct alignas(64) ReaderCount {
    std::atomic<uint32_t> count{0};
  };

  std::atomic<const T*> current_;
  std::atomic<uint32_t> epoch_{0};
  mutable std::array<ReaderCount, 2> readers_{};
  std::mutex publish_mutex_;
};

}  // namespace kel::net
