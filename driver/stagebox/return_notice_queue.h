#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/stagebox/return_state.h"
#include "driver/stagebox/stagebox_owner.h"

namespace kel::driver {

// A change of the return state as the receive thread saw it, with the owner block it came from.
struct ReturnNotice {
  ReturnState old_state = ReturnState::Unknown;
  ReturnState new_state = ReturnState::Unknown;
  StageboxOwner owner{};
};

// Hands return-state changes from the receive thread (producer, never waits or allocates) to the
// thread that writes the texts and calls the device back (consumer). 16 slots; a change that finds
// them full is dropped and counted.
class ReturnNoticeQueue {
 public:
  static constexpr uint32_t kCapacity = 16;

  // Producer: appends a notice; false (counted) when the queue is full.
  bool push(const ReturnNotice& notice);
  // Consumer: takes the oldest notice; false when none waits.
  bool pop(ReturnNotice& out);
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  ReturnNotice slots_[kCapacity];
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kel::driver
