/*
 * Blocks SIGINT and SIGTERM, then collects them with sigwait from the same set; the blocking must
 * come first, or the default action could end the process.
 */
#include "platform/termination_signal.h"

#include <pthread.h>
#include <signal.h>

namespace kel::platform {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
  const sigset_t set = termination_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace kel::platform
