#pragma once
// Runs the mixer server emulator: the UDP port, the optional discovery beacon (kind 1), direct
// announcements to the --beacon-to destinations and the session, in one loop that waits at most
// 5 ms at a time, until the stop flag is raised or the duration has passed; writes the JSON report
// periodically and at the end.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/kel-mixer-emu/i_mixer_clock.h"
#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/mixer_report.h"

namespace kel::mixeremu {

class MixerSession;

class MixerEmulator {
 public:
  static constexpr int64_t kMaxWaitNs = 5'000'000;
  static constexpr size_t kMaxReadsPerTurn = 256;
  static constexpr uint8_t kMixerServerKind = 1;

  // The options and the clock must outlive the emulator; messages go to log (stderr in the tool).
  MixerEmulator(const MixerOptions& options, const IMixerClock& clock, std::FILE* log);

  // Runs until stop is set or the duration has passed; returns the tool's exit code.
  int run(const std::atomic<bool>& stop);
  // The reports carry source()'s JSON object under "modules".
  void set_modules_report(std::function<std::string()> source) { modules_report_ = std::move(source); }

 private:
  MixerReport report_at(const MixerSession& session, int64_t now) const;

  const MixerOptions& options_;
  const IMixerClock& clock_;
  std::FILE* log_;
  std::function<std::string()> modules_report_;
};

}  // namespace kel::mixeremu
