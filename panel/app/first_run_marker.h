#pragma once
// The panel's first-run marker, panel_first_run.json: once the introduction has been seen, in the
// user's settings folder, or the system's when there is no usable home.
#include <string>

namespace kel::driver {

// The text the panel writes (29 bytes).
inline constexpr char kFirstRunMarkerText[] = "{\n  \"first_run_done\": true\n}\n";

// The user's marker for the home in HOME; empty when HOME is unset or empty.
std::string user_first_run_marker_path();
// The system's marker.
std::string system_first_run_marker_path();

// True when the user's marker, else the system's, holds "first_run_done":true (with or without a
// space after the colon); unreadable or missing files count as not done.
bool first_run_done();

// Writes the marker: the user's when it exists, the system's when that exists or there is no home,
// else a new user's marker; falls back to the system's when the chosen one cannot be written.
// False when neither could be written.
bool write_first_run_marker();

}  // namespace kel::driver
