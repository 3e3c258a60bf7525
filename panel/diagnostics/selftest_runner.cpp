/*
 * Runs one self-test at a time on a worker thread and keeps its progress and result for readers.
 * start refuses while audio or another run is active, resets the shared fields and launches
 * run_worker. The mutex guards those fields, and the atomic stop flag carries the destructor's
 * request into the run's cancel callback.
 */
#include "panel/diagnostics/selftest_runner.h"

#include <chrono>
#include <filesystem>

#include "observation/selftest_report_writer.h"
#include "panel/diagnostics/selftest_run.h"
#include "panel/diagnostics/selftest_telemetry.h"
#include "platform/system_log.h"

namespace kel::driver::selftest {
namespace {

int64_t system_clock_ms() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

}  // namespace

SelfTestRunner::SelfTestRunner(SelfTestConfig cfg, std::function<int64_t()> wall_ms)
    : config(std::move(cfg)), wall_ms_(wall_ms ? std::move(wall_ms) : std::function<int64_t()>(system_clock_ms)) {}

SelfTestRunner::~SelfTestRunner() {
  stop.store(true);
  std::thread running;
  {
    // The thread is moved out under the lock but joined after it is released: the worker needs the
    // mutex to publish, so joining while holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    running = std::move(worker);
  }
  if (running.joinable()) running.join();
}

bool SelfTestRunner::start(std::string* error) {
  const std::optional<TelemetrySnapshot> snapshot = take_telemetry_snapshot(config);
  if (snapshot && snapshot->io_active != 0) {
    const int64_t stamp = static_cast<int64_t>(snapshot->wall_ms);
    const bool fresh = stamp > 0 && wall_ms_() - stamp < 5000;
    // An unstamped snapshot blocks the start only when it comes from the hook.
    if (fresh || (stamp == 0 && config.telemetry_snapshot)) {
      if (error) *error = "audio_active";
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (state == 1) {
    if (error) *error = "busy";
    return false;
  }
  // A finished thread stays joinable, and assigning over it would terminate the program. The wait
  // is short even under the lock, since a worker that has changed state has only to return.
  if (worker.joinable()) worker.join();
  state = 1;
  stage = "preflight";
  progress_pct = 5;
  verdict = SelfTestVerdict{};
  report = SelfTestReport{};
  report_path.clear();
  report_error.clear();
  stop.store(false);
  worker = std::thread([this] { run_worker(); });
  return true;
}

// The run itself holds no lock; the mutex is taken only for progress updates and the final
// publishing.
void SelfTestRunner::run_worker() {
  const int64_t started_unix = wall_ms_() / 1000;
  SelfTestReport result = run_selftest(
      config,
      [this](const std::string& name, int percent) {
        std::lock_guard<std::mutex> lock(mutex);
        stage = name;
        progress_pct = percent;
      },
      [this] { return stop.load(); });

  const std::string& dir = config.report_dir;
  std::string written;
  std::string write_error;
  if (!dir.empty()) {
    std::error_code ec;
    // The error code is not checked here; a directory that can't be made shows up as a failed
    // save.
    std::filesystem::create_directories(dir, ec);
    written = save_selftest_report(dir, result, started_unix, &write_error);
    if (written.empty())
      platform::system_log(platform::system_log_default(), "[DriverPanel] Self-test report not written: %s",
                           write_error.c_str());
    prune_selftest_reports(dir, kSelfTestReportKeep);
  }

  std::lock_guard<std::mutex> lock(mutex);
  // The verdict is copied before the result is moved away.
  verdict = result.verdict;
  report = std::move(result);
  report_path = written;
  report_error = std::move(write_error);
  if (verdict.code == 1) {
    stage = "aborted_audio_active";
    state = 3;
  } else {
    stage = "done";
    state = 2;
  }
  progress_pct = 100;
}

}  // namespace kel::driver::selftest
