#pragma once
// The bridge's send window as the transmit thread reads it: one 64-bit SendWindow word and its
// valid byte published together. Two threads write it (the receive thread for the server's routing
// window, the IO thread for the host's own); the seqlock lets only one inside at a time, and
// readers never see a mix of two writes.
#include <cstdint>

#include "common/concurrency/seqlock.h"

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
  void publish(uint64_t word, bool valid) { value_.store(Snapshot{word, valid}); }
  // Publishes unless another writer stays inside for more than `attempts` tries; false then
  // (nothing changed). For the IO thread, which must not spin without bound.
  bool try_publish(uint64_t word, bool valid, int attempts) { return value_.try_store(Snapshot{word, valid}, attempts); }
  // A consistent copy of word and valid. Never blocks.
  Snapshot read() const { return value_.load(); }
  // Times a write was begun, twice over (each publish adds 2).
  uint32_t sequence() const { return value_.sequence(); }

 private:
  kel::Seqlock<Snapshot> value_;
};

}  // namespace kel::driver
