/*
 * Runs the bodies of the scan jobs: each copies the platform, scans into a local result without
 * holding the state's lock, stores the scan and finishes the job. Finishing comes last, so whoever
 * sees the job ended finds its scan already stored.
 */
#include "panel/modules/scan_jobs.h"

#include <filesystem>

#include "panel/modules/modules_state.h"
#include "panel/modules/scan_and_plan.h"

namespace kel::driver::modules {
namespace {

// Stores a finished scan of mount as the state's source, with the results emptied.
void store_new_source(ScanResult result, const std::string& mount) {
  // Taken before the move below, after which the packages are no longer there to ask.
  const bool empty = result.packages.empty();
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.mount = mount;
    s.results = nlohmann::json::array();
  }
  // Outside the block above, because set_scan needs the same mutex, which is not recursive.
  set_scan(std::move(result));
  finish_job("", empty ? "scan_empty" : "scan_done");
}

}  // namespace

void pick_job() {
  set_stage("pick_dir");
  const Platform platform = platform_snapshot();
  const std::string path = platform.pick_folder ? platform.pick_folder() : std::string();
  if (path.empty()) {
    finish_job("", "pick_cancelled");
    return;
  }
  std::error_code ec;
  // A lookup that fails, for example for lack of rights, also reads as not found instead of
  // throwing.
  if (!std::filesystem::is_directory(path, ec)) {
    finish_job(kFolderNotFoundPrefix + path, "");
    return;
  }
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.picked_folder = path;
  }
  ScanResult result;
  scan_and_plan(result, platform, path);
  store_new_source(std::move(result), path);
}

void scan_job(const std::string& mount) {
  const Platform platform = platform_snapshot();
  ScanResult result;
  scan_and_plan(result, platform, mount);
  store_new_source(std::move(result), mount);
}

void refresh_job() {
  const Platform platform = platform_snapshot();
  std::string mount;
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    mount = s.mount;
  }
  ScanResult result;
  scan_and_plan(result, platform, mount);
  set_scan(std::move(result));
  finish_job("", "scan_done");
}

}  // namespace kel::driver::modules
