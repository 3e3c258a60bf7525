#pragma once
// The bridge's send window as the transmit thread reads it: one 64-bit SendWindow word and its
// valid byte published together under a sequence counter. Two threads write it (the receive thread
// for the server's routing window, the IO thread for the host's own); a writer first claims the
// counter (even to odd), so only one is ever inside, and readers never see a mix of two writes.
#include <atomic>
#include <cstdint>

namespace kel::driver {

class PublishedSendWindow {
 public:
  // One consistent reading.
  struct Snapshot {
    uint64_t word = 0;
    bool valid = false;
  };

  // Publishes word and valid, waiting (spinning) while another writer is inside. Never blocks on
  // a lock; the other writer holds the counter for a few stores only.
  void publish(uint64_t word, bool valid);
  // Publishes unless another writer stays inside for more than `attempts` tries; false then
  // (nothing changed). For the IO thread, which must not spin without bound.
  bool try_publish(uint64_t word, bool valid, int attempts);
  // A consistent copy of word and valid. Never blocks.
  Snapshot read() const;
  // Times a write was begun (each publish adds 2 to the counter).
  uint32_t sequence() const { return sequence_.load(std::memory_order_acquire); }

 private:
  bool try_claim();
  void store_and_release(uint64_t word, bool valid);

  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> word_{0};
  std::atomic<uint8_t> valid_{0};
};

}  // namespace kel::driver
