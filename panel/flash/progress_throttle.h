#pragma once
// Decides which progress reports reach the progress file: the first one, every one that finishes
// its stage (done >= total), and otherwise at most one per 200 ms of the given clock.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kel::driver::flash {

class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{200};

  explicit ProgressThrottle(Clock now) : now_(std::move(now)) {}
  // True when this report should be written; notes the time when it is.
  bool should_write(uint64_t done, uint64_t total) {
    const auto t = now_();
    if (!started_ || done >= total || t - last_ >= kInterval) {
      started_ = true;
      last_ = t;
      return true;
    }
    return false;
  }

 private:
  Clock now_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kel::driver::flash
