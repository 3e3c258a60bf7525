#include "platform/worker_wake.h"

namespace kel::platform {

bool WorkerWake::wait(uint64_t ticket, uint64_t timeout_ns) {
  // Both sides store their own flag and then read the other's, in one total order: either this
  // read sees the waker's request, or the waker's read sees this sleep and posts.
  sleeping_.store(1, std::memory_order_seq_cst);
  if (requests_.load(std::memory_order_seq_cst) != ticket) {
    sleeping_.store(0, std::memory_order_relaxed);
    return true;
  }
  const bool woken = semaphore_.wait_for_ns(timeout_ns);
  sleeping_.store(0, std::memory_order_relaxed);
  return woken || requests_.load(std::memory_order_acquire) != ticket;
}

void WorkerWake::wake() {
  requests_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
  // Of several wakers only the one that clears the flag posts.
  if (sleeping_.exchange(0, std::memory_order_acq_rel) == 0) return;
  posts_.fetch_add(1, std::memory_order_relaxed);
  semaphore_.signal();
}

}  // namespace kel::platform
