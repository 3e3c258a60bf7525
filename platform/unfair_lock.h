#pragma once
#include <pthread.h>

namespace kel::platform {

// A small non-recursive lock for short critical sections shared with real-time threads; the owner
// inherits the priority of a waiter, so a real-time thread never waits behind a preempted holder.
class UnfairLock {
 public:
  UnfairLock();
  ~UnfairLock();
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock();
  void unlock();
  // Takes the lock when it is free; false otherwise.
  bool try_lock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kel::platform
