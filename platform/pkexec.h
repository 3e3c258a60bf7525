#pragma once
// Debian's pkexec, the stand-in for the macOS administrator prompt: where it is installed and what
// its exit status says about the prompt.
#include <string>

#include "platform/process.h"

namespace kel::platform {

// What a run of pkexec (or the program it started) came to.
enum class PkexecOutcome {
  ran,          // the program ran; its own exit status is in the process result
  dismissed,    // the user closed the prompt (status 126)
  denied,       // not authorized, or the prompt failed (status 127)
  not_started,  // pkexec could not be started
  timed_out,    // killed at the time limit
};

// The absolute path of pkexec (/usr/bin/pkexec), or empty when it is not installed.
std::string find_pkexec();
// Reads the prompt's outcome from a finished run of pkexec.
PkexecOutcome pkexec_outcome(const ProcessResult& run);

}  // namespace kel::platform
