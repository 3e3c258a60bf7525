/*
 * Holds the module manager's one shared state and runs its single background job. Access goes
 * through one mutex, held briefly to copy or replace values. start_job claims the running flag and
 * starts a detached thread; the job reports through set_stage, set_results and set_scan, and
 * finish_job frees the flag for the next one.
 */
#include "panel/modules/modules_state.h"

#include <exception>
#include <system_error>
#include <thread>

#include "panel/modules/scan_and_plan.h"

namespace kel::driver::modules {

ModulesState& modules_state() {
  // Allocated once and not destroyed, so a detached job thread can still use it while the process
  // is shutting down.
  static ModulesState* state = new ModulesState();
  return *state;
}

void set_platform(Platform platform) {
  // What the store holds is shown from the start, before any scan asks the mixer server.
  ScanResult installed;
  try {
    // Reads the disk before the lock is taken, so other users of the state do not wait for it.
    read_mixer_store(installed, platform);
  } catch (const std::exception&) {
    installed = ScanResult{};
  }
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.platform = std::move(platform);
  s.platform_set = true;
  // Only the mixer's part of the scan is replaced; packages and boxes from an earlier scan stay.
  s.scan.mixer_enabled = !s.platform.mixer_root.empty();
  s.scan.mixer_reached = false;
  s.scan.mixer_modules = std::move(installed.mixer_modules);
  s.scan.mixer_states = std::move(installed.mixer_states);
  s.scan.mixer_configs = std::move(installed.mixer_configs);
}

std::optional<Platform> installed_platform() {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.platform_set) return std::nullopt;
  return s.platform;
}

void reset_for_test() {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.platform = Platform{};
  s.platform_set = false;
  s.job = Job{};
  s.mount.clear();
  s.picked_folder.clear();
  s.scan = ScanResult{};
  s.results = nlohmann::json::array();
}

Platform platform_snapshot() {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.platform;
}

bool start_job(const std::string& kind, std::function<void()> body) {
  ModulesState& s = modules_state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Testing and setting the flag under one lock lets just one of two simultaneous callers start
    // a job.
    if (s.job.running) return false;
    s.job.running = true;
    s.job.kind = kind;
    s.job.stage.clear();
    s.job.error.clear();
    s.job.message.clear();
  }
  try {
    std::thread(job_thread_main, std::move(body)).detach();
  } catch (const std::system_error& e) {
    // No thread exists to finish the job, so the flag is cleared here; otherwise later jobs would
    // be refused as busy.
    finish_job(std::string(kInternalErrorPrefix) + e.what(), "");
    throw;
  }
  return true;
}

void job_thread_main(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // An exception leaving a thread would end the process. After a normal return nothing is done
    // here, so each body must call finish_job itself.
    finish_job(std::string(kInternalErrorPrefix) + e.what(), "");
  }
}

void finish_job(const std::string& error, const std::string& message) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.job.running = false;
  s.job.error = error;
  s.job.message = message;
}

void set_stage(const std::string& stage) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.job.stage = stage;
}

void set_results(nlohmann::json entry) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.results.is_array()) s.results = nlohmann::json::array();
  s.results.push_back(std::move(entry));
}

void set_scan(ScanResult scan) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.scan = std::move(scan);
}

}  // namespace kel::driver::modules
