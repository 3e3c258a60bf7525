#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kel::driver {

// A wait of a fixed length that another thread can cancel by changing what cancelled() answers
// and notifying cv. Tests give a wait whose time they move themselves.
class ICancellableWait {
 public:
  virtual ~ICancellableWait() = default;

  // Waits on cv with lock held (released while waiting) until delay_ns have passed or cancelled()
  // answers true; true when the delay ran out without a cancel.
  virtual bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t delay_ns,
                    const std::function<bool()>& cancelled) = 0;
};

}  // namespace kel::driver
