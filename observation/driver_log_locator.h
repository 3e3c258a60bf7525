#pragma once
// Where the plug-in's log is: the places it may write to, and the one most likely current.
#include <string>
#include <vector>

namespace kel::driver {

// The candidate log paths in order, each once: KEL_DRIVER_LOG_FILE, the desktop log below HOME,
// the desktop log of every user folder (hidden, "Shared" and "Guest" skipped), the temporary
// folder's KelvaneAudio.log and KelvaneAudio_<uid>.log, and the system log folder's log.
std::vector<std::string> driver_log_candidates();

// KEL_DRIVER_LOG_FILE when set; otherwise the newest non-empty candidate (earlier wins on equal
// times), else the first empty one, else the first candidate. Never empty.
std::string find_driver_log();

}  // namespace kel::driver
