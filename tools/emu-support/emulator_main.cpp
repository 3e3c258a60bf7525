/*
 * Turns SIGINT and SIGTERM into one process-wide atomic flag, which the run has to poll.
 */
#include "tools/emu-support/emulator_main.h"

#include <signal.h>

namespace kel::emu {
namespace {

void on_stop_signal(int) { stop_requested().store(true, std::memory_order_relaxed); }

}  // namespace

std::atomic<bool>& stop_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

void install_stop_signals() {
  stop_requested();  // made before a signal can arrive
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace kel::emu
