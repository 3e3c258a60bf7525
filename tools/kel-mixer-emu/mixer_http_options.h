#pragma once
// The command line of the mixer emulator's HTTP diagnostics side.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A counter that a script raises: by step on every request of the route that reports it, or
// over time.
using ScriptedMixerCounter = kel::emu::ScriptedCounter;

struct MixerHttpOptions {
  uint16_t port = 6110;  // on 127.0.0.1 only; 0: no HTTP side
  std::vector<MixerRouteFault> faults;
  std::vector<ScriptedMixerCounter> counters;
  uint32_t xrun_entries = 0;  // the ledger lists up to this many of the last counted xruns
};

// The names --script-counter accepts.
const std::vector<std::string>& mixer_counter_names();

// The usage lines of the HTTP options.
std::string mixer_http_usage();

// Takes one option with its value when it is an HTTP option: *handled is set, and false is
// returned with *why for a bad value.
bool parse_mixer_http_option(std::string_view arg, std::string_view value, MixerHttpOptions* out, bool* handled,
                             std::string* why);

}  // namespace kel::mixeremu
