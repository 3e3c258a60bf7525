// kel-box-emu: a stagebox emulator speaking the box's side of the protocol.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tools/kel-box-emu/box_emulator.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/monotonic_box_clock.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::boxemu;
  BoxOptions options;
  bool help = false;
  std::string error;
  if (!parse_box_options(argc - 1, argv + 1, &options, &help, &error)) {
    std::fprintf(stderr, "kel-box-emu: %s\n%s", error.c_str(), box_usage().c_str());
    return kExitUsage;
  }
  if (help) {
    std::fputs(box_usage().c_str(), stdout);
    return kExitOk;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MonotonicBoxClock clock;
  BoxEmulator emulator(options, clock, stderr);
  return emulator.run(g_stop);
}
