#pragma once
// Waking a worker thread only while it waits: the worker announces that it is about to wait,
// looks for work once more and only then sleeps on a semaphore; a producer that has published
// work posts the semaphore only when the worker announced a wait. A producer whose worker is busy
// makes no system call, and no wake-up is lost: either the worker's last look sees the work or the
// producer sees the announcement (both sides order their store before their load with a full fence).
#include <atomic>
#include <cstdint>

#include "platform/semaphore.h"

namespace kel::platform {

class IdleWake {
 public:
  IdleWake() = default;
  IdleWake(const IdleWake&) = delete;
  IdleWake& operator=(const IdleWake&) = delete;

  // True when the semaphore was created; without it wait_for_ns returns at once.
  bool valid() const { return semaphore_.valid(); }

  // Producer, after publishing work: wakes the worker when it announced a wait (one post per
  // announcement). Never blocks or allocates; safe from real-time threads.
  void notify() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed) && waiting_.exchange(false, std::memory_order_relaxed))
      semaphore_.signal();
  }
  // Wakes the worker whether or not it waits (a stop); its next wait may then return at once.
  void notify_always() { semaphore_.signal(); }

  // Worker: waits up to timeout_ns for a notify unless has_work() holds once the wait is announced.
  // True when has_work() held or a notify came (the caller looks for work again), false when the
  // time ran out or the semaphore is not valid.
  template <class HasWork>
  bool wait_for_ns(uint64_t timeout_ns, HasWork&& has_work) {
    waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (has_work()) {
      waiting_.store(false, std::memory_order_relaxed);
      return true;
    }
    const bool woken = semaphore_.wait_for_ns(timeout_ns);
    waiting_.store(false, std::memory_order_relaxed);
    return woken;
  }

 private:
  Semaphore semaphore_;
  std::atomic<bool> waiting_{false};
};

}  // namespace kel::platform
