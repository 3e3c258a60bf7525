#include "panel/modules/modules_state.h"

#include <system_error>
#include <thread>

namespace kel::driver::modules {

ModulesState& modules_state() {
  static ModulesState* state = new ModulesState();
  return *state;
}

void set_platform(Platform platform) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.platform = std::move(platform);
  s.platform_set = true;
  s.scan.mixer_enabled = !s.platform.mixer_root.empty();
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
    finish_job(std::string(kInternalErrorPrefix) + e.what(), "");
    throw;
  }
  return true;
}

void job_thread_main(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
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
