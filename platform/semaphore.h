#pragma once
#include <semaphore.h>

#include <cstdint>

namespace kel::platform {

// A counting semaphore for waking a worker thread, created with the value 0. Signalling never blocks
// and is safe from real-time threads; waits are bounded and measured on the monotonic clock.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // True when the semaphore was created; every other call does nothing on one that was not.
  bool valid() const { return valid_; }
  // Adds one signal.
  void signal();
  // Waits up to timeout_ns for a signal and takes it; true when one was taken, false when the time
  // ran out (an interrupted wait goes on until its deadline) or the semaphore is not valid.
  bool wait_for_ns(uint64_t timeout_ns);
  // Waits for a signal until deadline_ns on the monotonic clock (platform::monotonic_ns) and takes
  // it; true when one was taken, false when the deadline passed (at once for one already past).
  bool wait_until_ns(uint64_t deadline_ns);
  // Takes a pending signal without waiting; false when there was none.
  bool try_wait();

 private:
  sem_t sem_;
  bool valid_ = false;
};

}  // namespace kel::platform
