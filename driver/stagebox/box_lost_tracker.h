#pragma once
#include <cstdint>
#include <mutex>

namespace kel::driver {

// Follows whether a box's beacon is still heard and says when to warn that it is not: first after
// 6 s without it, then every 30 s, until it is heard again.
class BoxLostTracker {
 public:
  static constexpr int64_t kFirstWarningNs = 6'000'000'000;
  static constexpr int64_t kRepeatNs = 30'000'000'000;

  // Records one look at the beacons at now_ns (steady ns); true with the whole seconds since the
  // box was last heard when a warning is due now, false otherwise.
  bool observe(bool seen, int64_t now_ns, uint32_t* seconds_lost);

 private:
  std::mutex mutex_;
  int64_t lost_since_ = 0;    // 0: not lost
  int64_t last_warning_ = 0;  // 0: no warning yet
};

}  // namespace kel::driver
