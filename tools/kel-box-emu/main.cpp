// kel-box-emu: a stagebox emulator speaking the box's side of the protocol.
#include <cstdio>

#include "tools/emu-support/emulator_main.h"
#include "tools/kel-box-emu/box_emulator.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/monotonic_box_clock.h"

int main(int argc, char** argv) {
  using namespace kel::boxemu;
  // Changing either constant stops the build here, so the codes cannot drift from these values
  // unnoticed.
  static_assert(kExitUsage == 2 && kExitOk == 0, "the codes emulator_main returns");
  return kel::emu::emulator_main<BoxOptions>(
      argc, argv, {"kel-box-emu", &parse_box_options, &box_usage}, [](const BoxOptions& options, std::atomic<bool>& stop) {
        // With a push target set, the run pushes the logs report and ends with that result; no
        // clock or emulator is made.
        if (!options.logs_report.push_to.empty()) return push_box_logs_report(options.logs_report, stdout);
        MonotonicBoxClock clock;
        BoxEmulator emulator(options, clock, stderr);
        return emulator.run(stop);
      });
}
