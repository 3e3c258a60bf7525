// kel-box-emu on another host runs its sample clock 190 ppm fast. The plug-in's rate estimate
// becomes usable and lands within 5 ppm of it, and the surplus audio is trimmed frame by frame by
// crossfade, never more often than once per 160 reads. (An estimate counts as usable only below
// 200 ppm, so the skew stays that far below the limit that the 5 ppm window fits under it.)
#include <cmath>

#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

// One 16 s run: its telemetry samples, with the estimates it published as text in *estimates.
// *good: some usable estimate lay within 5 ppm of the skew; *wrong: some usable estimate lay more
// than 10 ppm off it (a usable estimate steers the clock, so it must be right whatever the load).
nlohmann::json drift_run(kel::test::Attempt& attempt, std::string* estimates, bool* good, bool* wrong) {
  LoopRig rig;
  EXPECT_TRUE(rig.ready());
  // 16-frame blocks give the estimator 3000 points a second (usable after about 4 s); 16 s leave
  // time for the surplus to build up above the trim threshold and be trimmed.
  rig.start_box("box", {"--beacon-port", "0", "--skew-ppm", "190", "--frames", "16"});
  const HostRun host = rig.run_host({"--duration", "16", "--buffer", "64", "--quiet"});
  kel::test::note_host_lateness(host.report, attempt);
  kel::test::note_box_lateness(rig.stop_box("box"), attempt);
  EXPECT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json samples = host.report["telemetry"]["samples"];
  *good = false;
  *wrong = false;
  for (const nlohmann::json& s : samples) {
    const double ppm = s["rate_raw_ppm"].get<double>();
    const bool usable = s["rate_usable"] == 1;
    *estimates += " " + std::to_string(ppm) + (usable ? "" : "?");
    *good = *good || (usable && std::fabs(ppm - 190.0) <= 5.0);
    *wrong = *wrong || (usable && std::fabs(ppm - 190.0) > 10.0);
  }
  *estimates += "\n";
  return samples;
}

TEST(KelLoopDriftSlow, A190PpmFastBoxIsMeasuredWithin5PpmAndTrimmedAtTheTrimCadence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // 1.3 ms IO cycles of an instrumented plug-in run late often enough that the level is answered by
  // flushes rather than crossfades; the cadence is a property of the release build.
  GTEST_SKIP() << "timing acceptance: runs in the release build";
#endif
  // The estimator takes the kernel's receive stamps, but the emulator's send times are only as good
  // as its scheduling, and the plug-in's IO cycles only as punctual as the host's: on a shared
  // machine a run whose sender was held off for milliseconds at a time may not reach a usable
  // estimate in time, and late IO cycles may raise the level past the flush threshold so that
  // flushes answer it instead of crossfades. Such runs are made again, up to three; a usable
  // estimate that is wrong fails at once.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    std::string estimates;
    bool good = false, wrong = false;
    const nlohmann::json samples = drift_run(attempt, &estimates, &good, &wrong);
    // An estimate that never became usable may be the load's doing; a usable wrong one never is.
    if (wrong) attempt.wrong_result();
    if (!good) attempt.missed_deadline("no usable rate estimate within 5 ppm");
    EXPECT_FALSE(wrong) << "a usable estimate more than 10 ppm off; estimates (ppm, ? = not usable):\n" << estimates;
    EXPECT_TRUE(good) << "estimates (ppm, ? = not usable):\n" << estimates;
    ASSERT_GE(samples.size(), 6u);

    // Trims: by crossfade, at most one per 160 reads of 64 frames between two snapshots. (A flush
    // answers a level above the flush threshold, which a late IO cycle on a busy machine can cause.)
    const nlohmann::json& last = samples.back();
    if (last["drift_flushes"].get<uint64_t>() > 0) attempt.missed_deadline("flushes answered the level");
    EXPECT_GT(last["drift_crossfades"].get<uint64_t>(), 0u) << "flushes: " << last["drift_flushes"];
    for (size_t i = 1; i < samples.size(); ++i) {
      const uint64_t reads = samples[i]["io_cycles"].get<uint64_t>() - samples[i - 1]["io_cycles"].get<uint64_t>();
      const uint64_t trims =
          samples[i]["drift_crossfades"].get<uint64_t>() - samples[i - 1]["drift_crossfades"].get<uint64_t>();
      EXPECT_LE(trims, reads / 160 + 1) << "at " << samples[i]["t_s"] << " s";
    }
  });
}

}  // namespace
}  // namespace kel::looptest
