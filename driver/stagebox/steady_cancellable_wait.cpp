#include <chrono>

#include "driver/stagebox/steady_cancellable_wait.h"

namespace kel::driver {

bool SteadyCancellableWait::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t delay_ns,
                                 const std::function<bool()>& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns);
  while (!cancelled()) {
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return !cancelled();
  }
  return false;
}

SteadyCancellableWait& SteadyCancellableWait::instance() {
  // Never destroyed: a device's delayed-stop thread may still wait on it while the registry is
  // torn down at process exit, after function-local statics have gone.
  static SteadyCancellableWait* wait = new SteadyCancellableWait;
  return *wait;
}

}  // namespace kel::driver
