#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kel {

// The timestamps of the last pings a beacon sent, so that it takes round-trip times only from
// replies to its own pings. Used by one thread.
class BeaconPingLedger {
 public:
  static constexpr size_t kRemembered = 8;  // four seconds of pings at one per 500 ms

  // Notes a ping sent with this timestamp (µs), forgetting the oldest beyond kRemembered.
  void remember(int64_t sent_us);
  // True when a ping with this timestamp is among the remembered ones.
  bool contains(int64_t sent_us) const;

 private:
  std::array<int64_t, kRemembered> sent_{};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace kel
