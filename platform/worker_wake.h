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
  // Any thread, after publishing work: the worker looks for work again.
  void wake();
  // Semaphore posts made so far: the wakes that found the worker asleep.
  uint64_t posts() const { return posts_.load(std::memory_order_relaxed); }
  // True while the worker is in (or entering) a sleep.
  bool sleeping() const { return sleeping_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint32_t> sleeping_{0};
  std::atomic<uint64_t> posts_{0};
  Semaphore semaphore_;
};

}  // namespace kel::platform
