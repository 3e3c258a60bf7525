#pragma once
// Control (KERC) and channel-name (KERN) datagrams handed from the bridge's receive thread to its
// service thread, which acts on them (starting the verifier, saving the configuration, calling the
// device back, storing names): a bounded single-producer, single-consumer queue of fixed records,
// so the receive thread never allocates, locks or blocks for them.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

class ControlDatagramQueue {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr size_t kMaxLength = 56;

  struct Entry {
    uint8_t length = 0;
    uint8_t bytes[kMaxLength] = {};
  };

  // Receive thread: copies a datagram of at most 56 bytes; false (and counted) when it is longer or
  // the queue is full.
  bool push(const uint8_t* data, size_t length);
  // Service thread: takes the oldest entry; false when empty.
  bool pop(Entry* out);
  // Datagrams refused because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::array<Entry, kCapacity> entries_{};
  alignas(64) std::atomic<uint64_t> head_{0};  // next to pop
  alignas(64) std::atomic<uint64_t> tail_{0};  // next to push
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kel::driver
