#pragma once
// The module manager's one process-wide state: the hooks the panel handed over, the single
// background job, the last scan and the results of the last jobs. One mutex guards it all; it is
// never held while a hook, a child process, a box command, a request or a store operation runs.
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "panel/modules/module_platform.h"
#include "panel/modules/scan_result.h"

namespace kel::driver::modules {

inline constexpr char kInternalErrorPrefix[] = "внутренняя ошибка: ";

struct Job {
  bool running = false;
  std::string kind;     // name of the current or last job
  std::string stage;    // stage word last set by the job body
  std::string error;    // failure text of the finished job; empty on success
  std::string message;  // result word of the finished job
};

struct ModulesState {
  std::mutex lock;  // guards every other field
  Platform platform;
  bool platform_set = false;
  Job job;
  std::string mount;          // folder or volume that the last scan read
  std::string picked_folder;  // folder last chosen with the folder picker
  ScanResult scan;
  nlohmann::json results = nlohmann::json::array();
};

// The singleton, created on first use and never destroyed (job threads may outlive main).
ModulesState& modules_state();
// Returns every field to its initial value.
void reset_for_test();
// A full copy of the installed hooks and texts, taken under the lock.
Platform platform_snapshot();
// Marks the job running under kind and runs body on a detached thread; false (nothing changed)
// while another job runs. When no thread can be started the job is finished with the reason as
// an internal error and the thread library's exception is passed on.
bool start_job(const std::string& kind, std::function<void()> body);
// Runs a job body; a standard exception out of it finishes the job as an internal error.
void job_thread_main(const std::function<void()>& body);
// Ends the running job with its error and message texts; kind and stage stay.
void finish_job(const std::string& error, const std::string& message);
// Stores the job's stage word.
void set_stage(const std::string& stage);
// Appends one entry to the results list.
void set_results(nlohmann::json entry);
// Replaces the stored scan whole.
void set_scan(ScanResult scan);

}  // namespace kel::driver::modules
