/*
 * Wraps an unnamed POSIX semaphore shared by the threads of one process. The constructor records
 * in valid_ whether creation worked, and the other methods check it before touching sem_. Both
 * timed waits use an absolute deadline, so resuming after a signal handler does not lengthen them.
 */
#include "platform/semaphore.h"

#include <cerrno>
#include <ctime>

namespace kel::platform {

Semaphore::Semaphore() { valid_ = ::sem_init(&sem_, 0, 0) == 0; }

Semaphore::~Semaphore() {
  if (valid_) ::sem_destroy(&sem_);
}

void Semaphore::signal() {
  if (valid_) ::sem_post(&sem_);
}

bool Semaphore::wait_for_ns(uint64_t timeout_ns) {
  if (!valid_) return false;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The carry keeps tv_nsec below one second, as sem_clockwait requires: 0.9 s on the clock plus a
  // 1.2 s timeout adds 2 to tv_sec and leaves 100,000,000 ns.
  const uint64_t nsec = uint64_t(deadline.tv_nsec) + timeout_ns % 1'000'000'000u;
  deadline.tv_sec += time_t(timeout_ns / 1'000'000'000u + nsec / 1'000'000'000u);
  deadline.tv_nsec = long(nsec % 1'000'000'000u);
  for (;;) {
    if (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Semaphore::wait_until_ns(uint64_t deadline_ns) {
  if (!valid_) return false;
  timespec deadline{};
  deadline.tv_sec = time_t(deadline_ns / 1'000'000'000u);
  deadline.tv_nsec = long(deadline_ns % 1'000'000'000u);
  for (;;) {
    if (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Semaphore::try_wait() {
  if (!valid_) return false;
  for (;;) {
    if (::sem_trywait(&sem_) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace kel::platform
