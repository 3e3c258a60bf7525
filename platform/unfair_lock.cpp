/*
 * Builds a pthread mutex with priority inheritance: the protocol must be set on the attributes
 * before pthread_mutex_init reads them, after which the attribute object can be destroyed.
 */
#include "platform/unfair_lock.h"

namespace kel::platform {

UnfairLock::UnfairLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

UnfairLock::~UnfairLock() { pthread_mutex_destroy(&mutex_); }

void UnfairLock::lock() { pthread_mutex_lock(&mutex_); }

void UnfairLock::unlock() { pthread_mutex_unlock(&mutex_); }

bool UnfairLock::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace kel::platform
