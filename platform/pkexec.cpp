/*
 * Finds pkexec at fixed paths and sorts a finished run into an outcome. Start failure and time-out
 * are judged first, because the exit status counts only after a normal end.
 */
#include "platform/pkexec.h"

#include <unistd.h>

namespace kel::platform {

std::string find_pkexec() {
  for (const char* path : {"/usr/bin/pkexec", "/bin/pkexec"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

PkexecOutcome pkexec_outcome(const ProcessResult& run) {
  if (!run.started) return PkexecOutcome::not_started;
  if (run.timed_out) return PkexecOutcome::timed_out;
  if (run.signal == 0 && run.exit_status == 126) return PkexecOutcome::dismissed;
  if (run.signal == 0 && run.exit_status == 127) return PkexecOutcome::denied;
  // A run ended by a signal also lands here.
  return PkexecOutcome::ran;
}

}  // namespace kel::platform
