#pragma once
// The system log's recent lines of one subsystem (the stand-in for `log show --predicate`): the
// journal's last hour read through journalctl, keeping the lines that the system log tagged with
// the subsystem.
#include <chrono>
#include <string>

namespace kel::platform {

// The path of program on PATH (the first executable match); empty when there is none.
std::string find_on_path(const std::string& program);

// The lines of the last hour that carry "[subsystem] ", each ended by a line feed; empty when
// journalctl is missing or found nothing. journalctl runs from an argument vector with standard
// input from /dev/null and is killed at time_limit; what it wrote until then is kept.
std::string unified_log_excerpt(const std::string& subsystem,
                                std::chrono::milliseconds time_limit = std::chrono::seconds(10));

}  // namespace kel::platform
