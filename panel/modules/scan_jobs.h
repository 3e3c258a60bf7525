#pragma once
// The jobs that end in a scan: pick a folder and scan it, scan a chosen mount, scan the current
// mount again.
#include <string>

namespace kel::driver::modules {

inline constexpr char kFolderNotFoundPrefix[] = "папка не найдена: ";

// Asks the platform's folder picker for a folder and scans it: "pick_cancelled", "scan_empty" or
// "scan_done"; a path that is not a folder ends the job with an error.
void pick_job();
// Scans mount and makes it the state's mount: "scan_empty" or "scan_done".
void scan_job(const std::string& mount);
// Scans the state's mount again, keeping mount and results: "scan_done".
void refresh_job();

}  // namespace kel::driver::modules
