#pragma once
// Runs the box: the data socket, the discovery side and the session, in one loop that waits at
// most 5 ms at a time, until the stop flag is raised or the duration has passed. Applies the
// scheduled data-port move and writes the JSON report periodically and at the end.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/i_box_clock.h"

namespace kel::boxemu {

class BoxEmulator {
 public:
  static constexpr int64_t kMaxWaitNs = 5'000'000;
  static constexpr size_t kMaxReadsPerTurn = 256;

  // The options and the clock must outlive the emulator; messages go to log (stderr in the tool).
  BoxEmulator(const BoxOptions& options, const IBoxClock& clock, std::FILE* log);

  // Runs until stop is set or the duration has passed, restarting after an accepted reboot
  // request (silent meanwhile, counters from zero); returns the tool's exit code.
  int run(const std::atomic<bool>& stop);

 private:
  // One boot of the box: until stop, the end of the duration or a reboot request (*reboot set).
  int run_boot(const std::atomic<bool>& stop, int64_t end, bool* reboot);

  const BoxOptions& options_;
  const IBoxClock& clock_;
  std::FILE* log_;
};

}  // namespace kel::boxemu
