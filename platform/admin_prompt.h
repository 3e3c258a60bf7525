#pragma once
// An administrator's approval for one fixed privileged program: Debian's pkexec asks for it and
// runs the program as root with the asking user's id in PKEXEC_UID.
#include <chrono>
#include <string>

#include "platform/process.h"

namespace kel::platform {

// What became of the prompt.
struct AdminPromptResult {
  bool started = false;    // pkexec could be started
  bool cancelled = false;  // the user dismissed the prompt (or was not allowed)
  bool succeeded = false;  // the program ran and exited with status 0
  std::string text;        // why it failed: pkexec's or the program's output, or the start error
};

// Reads what a run of pkexec (or a stand-in) says about the prompt.
AdminPromptResult admin_prompt_result(const ProcessResult& run);

// Runs pkexec_path with the absolute path of program (no arguments) within time_limit.
AdminPromptResult run_admin_prompt(const std::string& pkexec_path, const std::string& program,
                                   std::chrono::milliseconds time_limit);

}  // namespace kel::platform
