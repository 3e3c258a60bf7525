// A mixer server whose clock runs fast: kel-mixer-emu paces its timestamped blocks X ppm fast, the
// bridge measures the domain rate from them, and kel-hal-host, reading the main device's zero
// timestamps, sees the frame duration shrink by as much, with one rebase when the first usable
// rate is more than 50 ppm off nominal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

struct SkewCase {
  double skew_ppm;
  // Rebases the host may see: the first usable rate steps the timeline only when it is more than
  // 50 ppm off nominal, so +50 ppm (just under, yet within the estimate's noise) may or may not.
  uint64_t min_rebases;
  uint64_t max_rebases;
};

// What one run left: the host's report and the bridge's last usable domain rate.
struct SkewRun {
  HostRun host;
  bool have_rate = false;
  double rate_ppm = 0.0;
  double jitter_ms = 0.0;  // of the arrivals against the server's time stamps
};

SkewRun run_skewed_server(double skew_ppm) {
  SkewRun out;
  BridgeRig rig;
  if (!rig.ready()) return out;
  // 64-frame blocks give a point every 1.33 ms: the rate can be usable after about 15 s. The
  // emulator writes its report only at the end, so that its send times stay near their schedule.
  rig.start_mixer("mixer", kServerAddress,
                  {"--tone", "0", "--timestamps", "--frames", "64", "--skew-ppm", std::to_string(skew_ppm),
                   "--report-interval-ms", "0"});
  const auto start = Clock::now();
  rig.start_host({"--duration", "30"});
  // The discipline follows the rate while it is usable and keeps the last usable one after: the
  // bridge's telemetry is read once a second from the time the rate can first be usable.
  for (auto at = start + 14s; at < start + 29s; at += 1s) {
    std::this_thread::sleep_until(at);
    const nlohmann::json telemetry = ipc_telemetry();
    if (telemetry.contains("rate_jitter_ns")) out.jitter_ms = telemetry["rate_jitter_ns"].get<double>() / 1e6;
    if (telemetry.contains("domain_rate_usable") && telemetry["domain_rate_usable"].get<bool>()) {
      out.have_rate = true;
      out.rate_ppm = telemetry["domain_rate_ppb"].get<double>() / 1000.0;
    }
  }
  out.host = rig.finish_host(90s);
  rig.stop_mixer("mixer");
  (void)rig.finish_mixer("mixer");
  return out;
}

class BridgeClockEndToEndSlow : public ::testing::TestWithParam<SkewCase> {};

TEST_P(BridgeClockEndToEndSlow, HostSeesTheServerRateInTheTicksPerFrameAndOneRebaseAboveFiftyPpm) {
  const SkewCase c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing acceptance: runs in the release build";
#endif
  if (!BridgeRig().ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  // The emulator's send times are only as good as its scheduling: on a busy machine they jitter
  // by milliseconds, and the estimate's windows disagree so that the rate is not usable. Such a run
  // is made again, up to three; when none gave a usable rate the case is skipped with the jitter
  // seen. A usable rate steers the clock, so it must be right at once, however loaded the machine.
  SkewRun run;
  for (int attempt = 1; attempt <= 3 && !run.have_rate; ++attempt) {
    if (attempt > 1)
      std::fprintf(stderr, "attempt %d of 3: no usable domain rate in the last run (arrivals jittered %.3f ms), run again\n",
                   attempt, run.jitter_ms);
    run = run_skewed_server(c.skew_ppm);
    ASSERT_EQ(run.host.exit_code, 0) << run.host.err;
    ASSERT_TRUE(run.host.report["run"]["start_io"]["ok"].get<bool>());
  }
  if (!run.have_rate)
    GTEST_SKIP() << "no usable domain rate in three runs: arrivals jittered " << run.jitter_ms << " ms";
  ASSERT_NEAR(run.rate_ppm, c.skew_ppm, 20.0);

  // The frame duration the host measured between two zero timestamps of one seed: the domain
  // rate's (host ticks are nanoseconds here).
  const nlohmann::json& zts = run.host.report["io"]["zero_timestamps"];
  const double nominal = 1e9 / 48000.0;
  const double observed = zts["ticks_per_frame"].get<double>();
  ASSERT_GT(observed, 0.0);
  const double observed_ppm = (nominal / observed - 1.0) * 1e6;
  EXPECT_NEAR(observed_ppm, run.rate_ppm, 5.0) << "ticks per frame " << observed;
  const uint64_t rebases = zts["seed_changes"].get<uint64_t>();
  EXPECT_GE(rebases, c.min_rebases) << "domain rate " << run.rate_ppm << " ppm";
  EXPECT_LE(rebases, c.max_rebases) << "domain rate " << run.rate_ppm << " ppm";
  EXPECT_EQ(zts["anomalies"].get<uint64_t>(), 0u);
}

// The emulator's block period and media time are whole nanoseconds: +200 ppm comes out at
// 199.5 ppm, just inside what the discipline accepts.
INSTANTIATE_TEST_SUITE_P(Skews, BridgeClockEndToEndSlow,
                         ::testing::Values(SkewCase{50.0, 0, 1}, SkewCase{200.0, 1, 1}),
                         [](const ::testing::TestParamInfo<SkewCase>& info) {
                           return "Plus" + std::to_string(int(info.param.skew_ppm)) + "Ppm";
                         });

}  // namespace
}  // namespace kel::bridgetest
