/*
 * Runs a program through pkexec and turns the process result into started, cancelled, succeeded
 * and a message text.
 */
#include "platform/admin_prompt.h"

#include "platform/pkexec.h"

namespace kel::platform {

AdminPromptResult admin_prompt_result(const ProcessResult& run) {
  AdminPromptResult r;
  r.started = run.started;
  // A process that never started has no output, so its start error is used instead.
  std::string text = run.started ? run.output : run.error;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Replaces any partial output, which would not explain the timeout.
  if (run.timed_out) text = "the administrator prompt timed out";
  r.text = text;
  r.cancelled = pkexec_outcome(run) == PkexecOutcome::dismissed;
  r.succeeded = run.succeeded();
  return r;
}

AdminPromptResult run_admin_prompt(const std::string& pkexec_path, const std::string& program,
                                   std::chrono::milliseconds time_limit) {
  return admin_prompt_result(run_process({pkexec_path, program}, time_limit));
}

}  // namespace kel::platform
