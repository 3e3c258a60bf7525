/*
 * Sets the scheduling policy and the name of the calling thread.
 */
#include "platform/rt_thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kel::platform {

bool set_current_thread_realtime(uint64_t, uint64_t, uint64_t) {
  sched_param param{};
  // The three timing arguments are unused; the priority is fixed at ten above the FIFO minimum.
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return true;
  static std::atomic<bool> said{false};
  // exchange returns the previous value, so only one refused thread prints.
  if (!said.exchange(true))
    std::fprintf(stderr, "real-time thread policy refused (%s); running at normal priority\n", std::strerror(rc));
  return false;
}

void set_current_thread_name(const char* name) {
  // Linux refuses names over 15 characters plus terminator, so longer ones are cut here.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name ? name : "");
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace kel::platform
