/*
 * Tests a whole self-test run, and the runner that carries one in the background. The run tests
 * call run_selftest with hooks and read the returned report: the order of the stages, what one
 * stage's outcome does to those after it, and the final verdict code. The runner tests call
 * start() and then follow the shared state, stage and report while the run changes them, so they
 * read these under the runner's mutex. Results are read only after the wanted end state has been
 * seen. Both groups start from one quiet config and replace only the hooks they need.
 */
#include "panel/diagnostics/selftest_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/telemetry/driver_shm_channel.h"
#include "panel/diagnostics/selftest_run.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::selftest {
namespace {

using namespace std::chrono_literals;

// The clock handed to the runner in the refusal tests, so that the page ages there are exact.
constexpr int64_t kNowMs = 1'800'000'000'000;

// The braces zero the fields that are not set here.
TelemetrySnapshot page(uint32_t io_active, uint64_t wall_ms, uint32_t rate = 48000) {
  TelemetrySnapshot s{};
  s.io_active = io_active;
  s.wall_ms = wall_ms;
  s.sample_rate = rate;
  return s;
}

// A config whose every outside step is a hook: no box, no page, no probe of the host.
SelfTestConfig quiet_config() {
  SelfTestConfig c;
  c.telemetry_snapshot = [] { return std::optional<TelemetrySnapshot>(); };
  c.host_audit = [] { return HostOsAudit{}; };
  c.host_audio_samples = [] { return std::vector<double>{10.0, 20.0, 30.0}; };
  // A path that does not exist keeps the machine's real driver log out of the result.
  c.driver_log_path = "/nonexistent/driver.log";
  return c;
}

// Looks every 10 ms for about 10 s and returns false if the state never comes. The mutex is
// released before each sleep so that the run can take it to move on. The tests see 0 for idle, 2
// for done and 3 for aborted.
bool wait_for_state(SelfTestRunner& runner, int32_t wanted) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(runner.mutex);
      if (runner.state == wanted) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SelfTestRun, StagesInOrderAndACleanRunWithoutBoxes) {
  std::vector<std::pair<std::string, int>> seen;
  const SelfTestReport r = run_selftest(
      quiet_config(), [&](const std::string& s, int p) { seen.emplace_back(s, p); }, {});
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"preflight", 10}, {"network_burst_probe", 35}, {"prbs_bit_exact", 65}, {"host_audio_probe", 85}, {"done", 100}}));
  EXPECT_TRUE(r.prbs_bit_exact.ok);
  EXPECT_TRUE(r.prbs_bit_exact.local_ch0_locked);
  EXPECT_TRUE(r.prbs_bit_exact.local_ch1_locked);
  EXPECT_EQ(r.prbs_bit_exact.local_errors, 0u);
  EXPECT_GT(r.prbs_bit_exact.local_compared, 2u * 4000);
  // Setting host_audio_samples replaces the measurement, so the three given samples make the
  // iteration count and the maximum exact.
  EXPECT_EQ(r.host_audio_probe.probe_mode, "injected_seam");
  EXPECT_EQ(r.host_audio_probe.iterations, 3u);
  EXPECT_EQ(r.host_audio_probe.jitter_max_us, 30.0);
  EXPECT_EQ(r.verdict.code, 0);
  EXPECT_EQ(r.verdict.code_name, "clean");
}

TEST(SelfTestRun, PaceFollowsTheDriversRate) {
  // The pace is the time of 16 frames, cut to whole microseconds: 16 / 44100 s = 362.8, so 362. At
  // 176400 and 192000 that would be about 90 and 83, and 125 is the floor. The rates 30000 and 0
  // get the pace of 48000.
  const std::vector<std::pair<uint32_t, uint32_t>> table = {
      {44100, 362}, {48000, 333}, {96000, 166}, {176400, 125}, {192000, 125}, {30000, 333}, {0, 333}};
  for (auto [rate, pace] : table) EXPECT_EQ(burst_pace_us(rate), pace) << rate;
}

TEST(SelfTestRun, ZeroSettingsMeanTheirDefaultsInTheProbeRequests) {
  SelfTestConfig c = quiet_config();
  // An idle page, so the run goes on; its rate of 44100 is what makes the pace 362 below.
  c.telemetry_snapshot = [] { return std::optional<TelemetrySnapshot>(page(0, 0, 44100)); };
  c.box_targets = [] { return std::vector<BoxTarget>{{"127.0.0.1", "box-a", 5106, false}}; };
  c.fetch_telemetry = [](const BoxTarget&, uint16_t) { return std::optional<std::string>("{}"); };
  std::vector<std::string> paths;
  c.box_post = [&](const BoxTarget&, uint16_t, const std::string& path, int) {
    paths.push_back(path);
    // 404 ends each probe after its first request, which leaves one path for the burst and one for
    // the PRBS stage. Neither skip counts against the verdict.
    return std::optional<HttpReply>(HttpReply{404, ""});
  };
  c.burst_packets = 0;
  c.burst_payload_bytes = 0;
  c.prbs_frames = 0;
  c.budget_us = -1;
  c.period_us = 0;
  const SelfTestReport r = run_selftest(c, {}, {});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("&packets=64&payload_bytes=1184&dscp=46&pace_us=362"), std::string::npos) << paths[0];
  // 305419896 is 0x12345678 in decimal.
  EXPECT_NE(paths[1].find("&frames=4096&channels=2&seed=305419896"), std::string::npos) << paths[1];
  EXPECT_EQ(r.host_audio_probe.budget_us, 2500.0);
  EXPECT_EQ(r.host_audio_probe.period_us, 1333u);
  EXPECT_EQ(r.network_burst_probe.boxes.at(0).skipped, "unsupported_firmware");
  EXPECT_EQ(r.prbs_bit_exact.boxes.at(0).skipped, "unsupported_firmware");
  EXPECT_EQ(r.verdict.code, 0);
}

TEST(SelfTestRun, AudioActiveInThePreflightEndsTheRun) {
  SelfTestConfig c = quiet_config();
  // run_selftest gets no clock here, so the page time is taken from the real one: 1 s old, well
  // inside the 5 s limit for a fresh page.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  c.telemetry_snapshot = [now] { return std::optional<TelemetrySnapshot>(page(1, uint64_t(now - 1000))); };
  c.box_targets = [] { return std::vector<BoxTarget>{{"127.0.0.1", "box-a", 5106, false}}; };
  c.fetch_telemetry = [](const BoxTarget&, uint16_t) { return std::optional<std::string>("{}"); };
  const SelfTestReport r = run_selftest(c, {}, {});
  EXPECT_TRUE(r.preflight.aborted_audio_active);
  EXPECT_EQ(r.preflight.boxes.size(), 1u);  // the boxes are still asked
  EXPECT_TRUE(r.network_burst_probe.boxes.empty());
  EXPECT_TRUE(r.prbs_bit_exact.boxes.empty());
  EXPECT_FALSE(r.host_audio_probe.ok);
  EXPECT_FALSE(r.network_burst_probe.ok);
  EXPECT_FALSE(r.prbs_bit_exact.ok);
  EXPECT_EQ(r.host_audio_probe.probe_mode, "aborted_audio_active");
  EXPECT_EQ(r.verdict.code, 1);
}

TEST(SelfTestRun, OfflineBoxesAreSkippedByBothProbeStages) {
  SelfTestConfig c = quiet_config();
  c.box_targets = [] {
    // Both boxes are offline, but the first also lacks a local address, and the burst stage
    // reports that reason first.
    return std::vector<BoxTarget>{{"10.9.0.2", "far", 5106, true}, {"127.0.0.1", "dark", 5106, false}};
  };
  c.fetch_telemetry = [](const BoxTarget&, uint16_t) { return std::optional<std::string>(); };
  const SelfTestReport r = run_selftest(c, {}, {});
  ASSERT_EQ(r.network_burst_probe.boxes.size(), 2u);
  EXPECT_EQ(r.network_burst_probe.boxes[0].skipped, "no_local_address");
  EXPECT_EQ(r.network_burst_probe.boxes[1].skipped, "box_offline");
  EXPECT_FALSE(r.network_burst_probe.ok);  // no_local_address clears it, box_offline does not
  ASSERT_EQ(r.prbs_bit_exact.boxes.size(), 2u);
  // The PRBS stage reports the same far box as merely offline, which does not fail it. The verdict
  // of 6 therefore comes from the burst stage.
  EXPECT_EQ(r.prbs_bit_exact.boxes[0].skipped, "box_offline");
  EXPECT_TRUE(r.prbs_bit_exact.boxes[0].ok);
  EXPECT_EQ(r.verdict.code, 6);
}

TEST(SelfTestRun, BurstRefusedForAudioSkipsThatBoxsPrbsAndTheHostStage) {
  SelfTestConfig c = quiet_config();
  c.box_targets = [] { return std::vector<BoxTarget>{{"127.0.0.1", "box-a", 5106, false}}; };
  c.fetch_telemetry = [](const BoxTarget&, uint16_t) { return std::optional<std::string>("{}"); };
  // Stands in for the whole burst probe and returns what a refusal with 409 gives. The box must
  // then not be asked for the PRBS, and the host stage must not even be announced.
  c.network_burst = [](const BoxTarget& t) {
    NetworkBurstResult b;
    b.ip = t.ip;
    b.skipped = "audio_active";
    b.ok = false;
    return b;
  };
  std::vector<std::string> stages;
  const SelfTestReport r = run_selftest(c, [&](const std::string& s, int) { stages.push_back(s); }, {});
  ASSERT_EQ(r.prbs_bit_exact.boxes.size(), 1u);
  EXPECT_EQ(r.prbs_bit_exact.boxes[0].skipped, "audio_active");
  EXPECT_FALSE(r.prbs_bit_exact.ok);
  EXPECT_EQ(r.host_audio_probe.probe_mode, "aborted_audio_active");
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "host_audio_probe"), 0);
  EXPECT_EQ(r.verdict.code, 1);
}

TEST(SelfTestRun, CancelLeavesTheRemainingBoxesOut) {
  SelfTestConfig c = quiet_config();
  c.box_targets = [] {
    return std::vector<BoxTarget>{{"127.0.0.1", "a", 5106, false}, {"127.0.0.2", "b", 5106, false}, {"127.0.0.3", "c", 5106, false}};
  };
  std::atomic<bool> stop{false};
  c.fetch_telemetry = [&](const BoxTarget&, uint16_t) {
    // Set while the first box is being asked, so that box is still recorded, and the check before
    // the next one ends the loop.
    stop = true;
    return std::optional<std::string>("{}");
  };
  const SelfTestReport r = run_selftest(c, {}, [&] { return stop.load(); });
  EXPECT_EQ(r.preflight.boxes.size(), 1u);
  EXPECT_TRUE(r.network_burst_probe.boxes.empty());
  EXPECT_TRUE(r.prbs_bit_exact.boxes.empty());
  EXPECT_GT(r.prbs_bit_exact.local_compared, 0u);  // the local chain still runs
}

TEST(SelfTestRunner, RefusesWhileTheDriversAudioRuns) {
  struct Case {
    uint32_t io_active;
    uint64_t wall_ms;
    bool refused;
  };
  // Audio counts as running when io_active is set and the page is fresh: 2 s old, 3 s ahead or
  // without a time. A page 6 s old is stale, and an idle one never blocks.
  const std::vector<Case> cases = {{1, kNowMs - 2000, true}, {1, kNowMs - 6000, false}, {1, 0, true},
                                   {0, kNowMs - 100, false}, {1, kNowMs + 3000, true}};
  for (const Case& k : cases) {
    SelfTestConfig c = quiet_config();
    c.telemetry_snapshot = [k] { return std::optional<TelemetrySnapshot>(page(k.io_active, k.wall_ms)); };
    SelfTestRunner runner(c, [] { return kNowMs; });
    std::string error;
    // An accepted case starts a real run, and the runner is then destroyed without waiting for it
    // to end.
    EXPECT_EQ(runner.start(&error), !k.refused) << k.wall_ms;
    if (k.refused) {
      EXPECT_EQ(error, "audio_active");
      // A refused start must leave the runner as it was before the call.
      std::lock_guard<std::mutex> lock(runner.mutex);
      EXPECT_EQ(runner.state, 0);
      EXPECT_EQ(runner.stage, "idle");
    }
  }
}

TEST(SelfTestRunner, ZeroUpdateTimeOnThePageWithoutTheHookStarts) {
  test::TempDir dir;
  const std::string path = dir.file("telemetry.shm");
  // With the hook cleared below, the page is read from shared memory, and this variable points the
  // reader at the file written here.
  test::ScopedEnv env("KEL_DRIVER_SHM_PATH", path.c_str());
  DriverShmChannel writer(path, true);
  ASSERT_TRUE(writer.publish(page(1, 0)));
  SelfTestConfig c = quiet_config();
  c.telemetry_snapshot = nullptr;
  SelfTestRunner runner(c, [] { return kNowMs; });
  std::string error;
  // The same page given through the hook would be refused, as the table above shows. Read from
  // shared memory, it lets start() through, and the run then ends in the preflight.
  ASSERT_TRUE(runner.start(&error)) << error;
  ASSERT_TRUE(wait_for_state(runner, 3));  // the preflight takes the zero time as fresh
  std::lock_guard<std::mutex> lock(runner.mutex);
  EXPECT_EQ(runner.stage, "aborted_audio_active");
  EXPECT_EQ(runner.progress_pct, 100);
}

TEST(SelfTestRunner, BusyWhileRunningThenStartsAgainAndWritesItsReports) {
  test::TempDir dir;
  SelfTestConfig c = quiet_config();
  c.report_dir = dir.file("reports");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds the run in its host stage until release is set, so the second start() is sure to meet a
  // run in progress. The hook refers to m, cv and release, which are declared before the runner
  // and so outlive it.
  c.host_audio_samples = [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    return std::vector<double>{};
  };
  SelfTestRunner runner(c);
  std::string error;
  ASSERT_TRUE(runner.start(&error));
  EXPECT_FALSE(runner.start(&error));
  EXPECT_EQ(error, "busy");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_for_state(runner, 2));
  std::string first;
  {
    std::lock_guard<std::mutex> lock(runner.mutex);
    EXPECT_EQ(runner.stage, "done");
    EXPECT_EQ(runner.verdict.code_name, "clean");
    // Copied out so that the lock can be dropped; start() and wait_for_state() below need the
    // mutex.
    first = runner.report_path;
  }
  EXPECT_EQ(first.rfind(dir.file("reports/selftest-"), 0), 0u) << first;
  ASSERT_TRUE(runner.start(&error));
  // State 2 is also how the first run ended, so start() must have changed it before returning, or
  // this wait would see the old result.
  ASSERT_TRUE(wait_for_state(runner, 2));
  std::lock_guard<std::mutex> lock(runner.mutex);
  EXPECT_NE(runner.report_path, first);
  EXPECT_FALSE(runner.report_path.empty());
}

TEST(SelfTestRunner, StopShortensTheRunWhichStillFinishes) {
  SelfTestConfig c = quiet_config();
  // Without the samples hook, and with the variable below set, the host stage falls back to the
  // timer.
  c.host_audio_samples = nullptr;
  test::ScopedEnv timer("KEL_SELFTEST_DISABLE_HAL_PROBE", "1");
  // 100000 iterations of 1000 us take 100 s, while wait_for_state gives up after about 10 s, so
  // the test passes only if the stop takes effect.
  c.iterations = 100000;  // far longer than the test waits
  c.period_us = 1000;
  SelfTestRunner runner(c);
  std::string error;
  ASSERT_TRUE(runner.start(&error));
  std::this_thread::sleep_for(50ms);
  runner.stop = true;
  // A stopped run ends in state 2 like a complete one; the lower iteration count is what shows
  // that it was cut short.
  ASSERT_TRUE(wait_for_state(runner, 2));
  std::lock_guard<std::mutex> lock(runner.mutex);
  EXPECT_EQ(runner.report.host_audio_probe.probe_mode, "scheduler_timer_fallback");
  EXPECT_LT(runner.report.host_audio_probe.iterations, 100000u);
}

}  // namespace
}  // namespace kel::driver::selftest
