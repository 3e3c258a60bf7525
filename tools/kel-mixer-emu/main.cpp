// kel-mixer-emu: a mixer server emulator speaking the server's side of the bridge protocol.
#include <cstdio>

#include "tools/emu-support/emulator_main.h"
#include "tools/kel-mixer-emu/mixer_emulator.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/monotonic_mixer_clock.h"

int main(int argc, char** argv) {
  using namespace kel::mixeremu;
  static_assert(kExitUsage == 2 && kExitOk == 0, "the codes emulator_main returns");
  return kel::emu::emulator_main<MixerOptions>(
      argc, argv, {"kel-mixer-emu", &parse_mixer_options, &mixer_usage},
      [](const MixerOptions& options, std::atomic<bool>& stop) {
        MonotonicMixerClock clock;
        MixerEmulator emulator(options, clock, stderr);
        return emulator.run(stop);
      });
}
