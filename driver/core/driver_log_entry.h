#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

namespace kel::driver {

// One slot of the driver log's ring. The turn word says which claim number the slot waits for or
// holds and in what state (free, being written, ready to drain); producers take a slot only by
// moving its turn from free to writing with one compare-and-swap, so two producers never share it.
struct DriverLogEntry {
  static constexpr uint64_t kFree = 0;
  static constexpr uint64_t kWriting = 1;
  static constexpr uint64_t kReady = 2;

  // The turn word for a claim number and a state.
  static constexpr uint64_t make_turn(uint64_t claim, uint64_t state) { return (claim << 2) | state; }
  // The claim number of a turn word.
  static constexpr uint64_t claim_of(uint64_t turn) { return turn >> 2; }
  // The state of a turn word.
  static constexpr uint64_t state_of(uint64_t turn) { return turn & 3; }

  std::atomic<uint64_t> turn{0};
  // One more than the highest claim refused at this slot because it was busy; 0 when none.
  std::atomic<uint64_t> refused{0};
  timespec wall{};
  uint64_t mono = 0;
  uint32_t epoch = 0;
  uint64_t seq = 0;
  char text[256] = {};
};

}  // namespace kel::driver
