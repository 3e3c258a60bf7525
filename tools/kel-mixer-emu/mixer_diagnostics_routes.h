#pragma once
// The mixer emulator's diagnostics routes: the eight documents a mixer server serves, filled from
// counters that scripts raise over time or per request, with scripted faults per route.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tools/emu-support/http_service_loop.h"
#include "tools/emu-support/scripted_counter.h"
#include "tools/kel-mixer-emu/i_mixer_clock.h"
#include "tools/kel-mixer-emu/mixer_http_options.h"

namespace kel::mixeremu {

class MixerDiagnosticsRoutes {
 public:
  // The options and the clock must outlive the routes; times count from construction.
  MixerDiagnosticsRoutes(const MixerHttpOptions& options, const IMixerClock& clock);

  // The answer to one request text.
  kel::emu::HttpAnswer answer(const std::string& request);
  // The current value of a named counter (0 for an unknown name).
  uint64_t counter(const std::string& name);

 private:
  std::string document(const std::string& path, int64_t rx_ns);

  const MixerHttpOptions& options_;
  const IMixerClock& clock_;
  std::mutex mutex_;
  kel::emu::ScriptedCounterValues scripted_;  // guarded by mutex_
};

}  // namespace kel::mixeremu
