#include "platform/worker_wake.h"

namespace kel::platform {

bool WorkerWake::wait(uint64_t ticket, uint64_t timeout_ns) {
  // Both sides store their own flag and then read the other's, in one total order: either this
  // read sees the waker's request, or the waker's read sees this sleep and posts.
  sleeping_.store(kWaiting, std::memory_order_seq_cst);
  if (requests_.load(std::memory_order_seq_cst) != ticket) {
    sleeping_.store(kAwake, std::memory_order_relaxed);
    return true;
  }
  const bool woken = semaphore_.wait_for_ns(timeout_ns);
  sleeping_.store(kAwake, std::memory_order_relaxed);
  return woken || requests_.load(std::memory_order_acquire) != ticket;
}

bool WorkerWake::nap_until(uint64_t deadline_ns) {
  // The deadline first: a waker that sees the nap reads the deadline it ends at.
  nap_until_.store(deadline_ns, std::memory_order_relaxed);
  sleeping_.store(kNapping, std::memory_order_seq_cst);
  const bool woken = semaphore_.wait_until_ns(deadline_ns);
  sleeping_.store(kAwake, std::memory_order_relaxed);
  return woken;
}

bool WorkerWake::take_sleeper(uint32_t state) {
  // Of several wakers only the one that clears the flag posts.
  if (!sleeping_.compare_exchange_strong(state, kAwake, std::memory_order_acq_rel)) return false;
  posts_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WorkerWake::wake() {
  requests_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t state = sleeping_.load(std::memory_order_seq_cst);
  if (state == kAwake) return;
  if (take_sleeper(state)) semaphore_.signal();
}

void WorkerWake::wake_within(uint64_t now_ns, uint64_t patience_ns) {
  requests_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t state = sleeping_.load(std::memory_order_seq_cst);
  if (state == kAwake) return;
  // A nap that ends soon enough finds the work without a post. The deadline read may belong to a
  // later nap than the state read: that nap began after the request and its worker looks for work
  // after it anyway.
  if (state == kNapping && nap_until_.load(std::memory_order_relaxed) <= now_ns + patience_ns) return;
  if (take_sleeper(state)) semaphore_.signal();
}

}  // namespace kel::platform
