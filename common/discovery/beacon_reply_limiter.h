#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel {

// Bounds how many ping replies a beacon sends: at most kRepliesPerSecond within any one second, so
// a flood of pings never becomes a flood of LAN-wide replies. Used by the beacon's loop thread; the
// count of refused replies may be read from any thread.
class BeaconReplyLimiter {
 public:
  static constexpr size_t kRepliesPerSecond = 10;
  static constexpr int64_t kWindowNs = 1'000'000'000;

  // True when a reply may go out at now_ns (and counts it); false (counted as dropped) otherwise.
  bool allow(int64_t now_ns);
  // Replies refused since construction.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::array<int64_t, kRepliesPerSecond> sent_{};  // times of the last replies, oldest at next_
  size_t count_ = 0;
  size_t next_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kel
