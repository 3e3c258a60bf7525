/*
 * Drives the self-test's start, status and stop replies without a socket, mostly by handing raw
 * request text to handle_panel_api(). Every runner is built from quiet_config(), which replaces
 * telemetry, host audit and timing samples with fixed values, so reply bodies can be compared as
 * text. The job works on its own thread and shares its state with the test under the runner's
 * mutex, so a test either holds the job at a known point or polls until it ends.
 */
#include "panel/app/selftest_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "panel/app/panel_api_router.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

selftest::SelfTestConfig quiet_config() {
  selftest::SelfTestConfig c;
  c.telemetry_snapshot = [] { return std::optional<TelemetrySnapshot>(); };
  c.host_audit = [] { return HostOsAudit{}; };
  // One sample of 100.0 and one of 4567.8 make exactly one stall, which the final status in the
  // router test spells out.
  c.host_audio_samples = [] { return std::vector<double>{100.0, 4567.8}; };
  c.driver_log_path = "/nonexistent/driver.log";
  return c;
}

// The port in the Host header must equal the 6001 handed to the handler, or the request would not
// count as coming from the panel's own page.
PanelReply call(const MiniServerConfig& config, const std::string& method, const std::string& path) {
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost:6001\r\n\r\n";
  PanelReply response;
  EXPECT_TRUE(handle_panel_api(request, 6001, config, response));
  return response;
}

// Gives the job up to 1000 sleeps of 10 ms, about 10 s. The lock is dropped before each sleep,
// since the job needs the same mutex to move its state on.
bool wait_done(selftest::SelfTestRunner& runner) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(runner.mutex);
      if (runner.state >= 2) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SelfTestRoutes, StatusBeforeAnyRun) {
  selftest::SelfTestRunner runner(quiet_config());
  EXPECT_EQ(selftest_status_json(runner),
            "{\"ok\":true,\"state\":\"idle\",\"stage\":\"idle\",\"progress_pct\":0,\"duration_ms\":0.0,"
            "\"verdict\":null,\"path\":\"\"}");
}

TEST(SelfTestRoutes, StartRunStatusAndStopThroughTheRouter) {
  MiniServerConfig config;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  selftest::SelfTestConfig c = quiet_config();
  // The original callable is copied out first, because the replacement below calls it; calling
  // through c would make it call itself.
  auto samples = c.host_audio_samples;
  c.host_audio_samples = [&, samples] {
    std::unique_lock<std::mutex> lock(m);
    // Holds the job inside the host stage until release is set, so the busy, running and stop
    // checks do not depend on timing.
    cv.wait(lock, [&] { return release; });
    return samples();
  };
  config.selftest_runner = std::make_shared<selftest::SelfTestRunner>(c);
  EXPECT_EQ(call(config, "GET", "/api/panel/selftest_start").status, 405u);
  PanelReply started = call(config, "POST", "/api/panel/selftest_start");
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.body, "{\"ok\":true}");
  PanelReply busy = call(config, "POST", "/api/panel/selftest_start");
  EXPECT_EQ(busy.status, 200u);
  EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"selftest_busy\",\"detail\":\"busy\"}");
  const std::string running = call(config, "GET", "/api/panel/selftest_status").body;
  EXPECT_NE(running.find("\"state\":\"running\""), std::string::npos) << running;
  EXPECT_NE(running.find("\"duration_ms\":0.0,\"verdict\":null"), std::string::npos) << running;
  EXPECT_EQ(call(config, "POST", "/api/panel/selftest_stop").body, "{\"ok\":true}");
  // The job is still held here, so the stop reply cannot mean that the run has ended, only that
  // the flag is up.
  EXPECT_TRUE(config.selftest_runner->stop.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_done(*config.selftest_runner));
  const std::string done = call(config, "GET", "/api/panel/selftest_status").body;
  EXPECT_NE(done.find("{\"ok\":true,\"state\":\"done\",\"stage\":\"done\",\"progress_pct\":100,\"duration_ms\":"),
            std::string::npos)
      << done;
  EXPECT_NE(done.find(",\"verdict\":{\"code\":\"host_callback_stall\",\"suspect\":\"host\",\"text\":\""), std::string::npos)
      << done;
  // The maximum keeps its decimal in host_max_us but is rounded in the finding, 4567.8 to 4568.
  EXPECT_NE(done.find(",\"host_max_us\":4567.8,\"host_stalls\":1,\"prbs_errors\":0,"
                      "\"findings\":[\"host_wakeup_stall:stalls=1,max_us=4568\"]},\"path\":\"\"}"),
            std::string::npos)
      << done;
}

TEST(SelfTestRoutes, AudioActiveIsAConflictForTheDaw) {
  selftest::SelfTestConfig c = quiet_config();
  c.telemetry_snapshot = [] {
    TelemetrySnapshot s{};
    s.io_active = 1;
    return std::optional<TelemetrySnapshot>(s);
  };
  selftest::SelfTestRunner runner(c);
  const PanelReply r = panel_selftest_start(runner);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"audio_active\",\"detail\":\"DAW\"}");
}

}  // namespace
}  // namespace kel::driver
