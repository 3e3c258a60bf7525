#pragma once
// The panel's self-test job: one run at a time on its own worker thread, its progress, verdict,
// report and report file published under one lock for the status route.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "panel/diagnostics/selftest_config.h"
#include "observation/selftest_report.h"

namespace kel::driver::selftest {

class SelfTestRunner {
 public:
  // Idle: state 0, stage "idle", progress 0, default verdict and report, no path.
  explicit SelfTestRunner(SelfTestConfig config, std::function<int64_t()> wall_ms = {});
  // Asks a running run to stop and joins its worker.
  ~SelfTestRunner();
  SelfTestRunner(const SelfTestRunner&) = delete;
  SelfTestRunner& operator=(const SelfTestRunner&) = delete;

  // Starts a run; false with error "audio_active" (the driver's audio IO runs, nothing changed) or
  // "busy" (a run is going on).
  bool start(std::string* error);

  // Everything below except stop is guarded by mutex; the routes read it while holding mutex.
  SelfTestConfig config;
  std::mutex mutex;
  int32_t state = 0;  // 0 idle, 1 running, 2 done, 3 failed (verdict code 1)
  std::string stage = "idle";
  int32_t progress_pct = 0;
  SelfTestVerdict verdict;
  SelfTestReport report;
  std::string report_path;
  std::string report_error;  // why the last run's report file was not written; empty when it was
  std::atomic<bool> stop{false};  // set without the lock to shorten a run
  std::thread worker;

 private:
  void run_worker();
  std::function<int64_t()> wall_ms_;  // system clock in milliseconds
};

}  // namespace kel::driver::selftest
