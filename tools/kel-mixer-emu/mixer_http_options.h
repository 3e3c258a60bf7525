#pragma once
// The command line of the mixer emulator's HTTP diagnostics side.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/emu-support/option_table.h"
#include "tools/emu-support/scripted_counter.h"

namespace kel::mixeremu {

// A scripted answer of one diagnostics route: a status with an error body, a body that is not
// JSON, or silence until the client gives up.
struct MixerRouteFault {
  enum class Kind : uint8_t { kStatus, kNotJson, kSilent };
  std::string path;
  Kind kind = Kind::kStatus;
  uint16_t status = 404;
};

struct MixerHttpOptions {
  uint16_t port = 6110;  // on 127.0.0.1 only; 0: no HTTP side
  std::vector<MixerRouteFault> faults;
  // Raised by a script: by a step on every request of the route that reports them, or over time.
  std::vector<emu::ScriptedCounter> counters;
  uint32_t xrun_entries = 0;  // the ledger lists up to this many of the last counted xruns
};

// The names --script-counter accepts.
const std::vector<std::string>& mixer_counter_names();

// The usage lines of the HTTP options.
std::string mixer_http_usage();

// The rows of the HTTP options, storing into *out.
emu::OptionTable mixer_http_options(MixerHttpOptions* out);

}  // namespace kel::mixeremu
