// kel-mixer-emu: a mixer server emulator speaking the server's side of the bridge protocol.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "tools/kel-mixer-emu/mixer_emulator.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/monotonic_mixer_clock.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::mixeremu;
  MixerOptions options;
  bool help = false;
  std::string error;
  if (!parse_mixer_options(argc - 1, argv + 1, &options, &help, &error)) {
    std::fprintf(stderr, "kel-mixer-emu: %s\n%s", error.c_str(), mixer_usage().c_str());
    return kExitUsage;
  }
  if (help) {
    std::fputs(mixer_usage().c_str(), stdout);
    return kExitOk;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MonotonicMixerClock clock;
  MixerEmulator emulator(options, clock, stderr);
  return emulator.run(g_stop);
}
