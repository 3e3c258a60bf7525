#pragma once
#include <atomic>
#include <cstdint>

#include "platform/semaphore.h"

namespace kel::platform {

// Wakes one worker thread that sleeps between its turns, with a system call only while the worker
// sleeps or is about to: a waker publishes its work, counts a request, and posts the semaphore only
// when the worker has said it sleeps. The worker takes a ticket before it looks for work and sleeps
// only when no request came after that ticket, so a wake is never lost. Never allocates; wake() is
// safe from real-time threads.
//
// A worker that knows when its next work is due may instead nap until then: a nap is a sleep on its
// own clock that ends by its deadline without anyone's help, so wake_within() leaves a nap that
// ends soon enough alone (no system call) and only counts the request. A worker that finds nothing
// after its nap takes a ticket, looks again and then waits as above, so work published during or
// after the nap is still never missed. wake() ends a nap as it ends a wait.
class WorkerWake {
 public:
  WorkerWake() = default;
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;

  // True when the semaphore was made; without it a wait returns at once.
  bool valid() const { return semaphore_.valid(); }
  // Worker, before it looks for work: what its next wait compares with.
  uint64_t ticket() const { return requests_.load(std::memory_order_acquire); }
  // Worker: sleeps up to timeout_ns unless a wake was asked for after ticket was taken. True when a
  // wake ended the sleep or kept it from starting, false when the time ran out. A wake that comes as
  // the time runs out may end the next wait at once instead.
  bool wait(uint64_t ticket, uint64_t timeout_ns);
  // Worker: sleeps until deadline_ns on the monotonic clock (platform::monotonic_ns), ended early
  // only by wake() or by a wake_within() that would not wait for it. True when a wake ended it.
  // Returns at once for a deadline already past.
  bool nap_until(uint64_t deadline_ns);
  // Any thread, after publishing work: the worker looks for work again.
  void wake();
  // As wake(), except that a worker napping until at most patience_ns after now_ns (monotonic) is
  // left to its nap: it finds the work when the nap ends, and the waker makes no system call.
  void wake_within(uint64_t now_ns, uint64_t patience_ns);
  // Semaphore posts made so far: the wakes that found the worker asleep.
  uint64_t posts() const { return posts_.load(std::memory_order_relaxed); }
  // True while the worker is in (or entering) a sleep or a nap.
  bool sleeping() const { return sleeping_.load(std::memory_order_acquire) != kAwake; }
  // True while the worker is in (or entering) a nap.
  bool napping() const { return sleeping_.load(std::memory_order_acquire) == kNapping; }

 private:
  static constexpr uint32_t kAwake = 0;
  static constexpr uint32_t kWaiting = 1;
  static constexpr uint32_t kNapping = 2;
  // The worker left the sleep or nap it was in (state), unless a waker already did; true when this
  // waker did and must post.
  bool take_sleeper(uint32_t state);

  std::atomic<uint64_t> requests_{0};
  std::atomic<uint32_t> sleeping_{0};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> nap_until_{0};
  Semaphore semaphore_;
};

}  // namespace kel::platform
