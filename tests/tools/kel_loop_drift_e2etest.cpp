// kel-box-emu on another host runs its sample clock 190 ppm fast. The plug-in's rate estimate lands
// within 5 ppm of it and becomes usable, and the surplus audio is trimmed frame by frame by
// crossfade, never more often than once per 160 reads. (An estimate counts as usable only below
// 200 ppm, so the skew stays that far below the limit that the 5 ppm window fits under it.)
#include <cmath>

#include "tests/support/busy_machine_retry.h"
#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

constexpr double kSkewPpm = 190.0;
// The box's capture lateness that note_box_lateness counts as a held-off sender.
constexpr double kBoxLateLimitMs = 2.0;

// What one 16 s run showed of the rate estimate.
struct DriftRun {
  nlohmann::json samples;   // the telemetry samples
  std::string estimates;    // every published estimate (ppm, "?" = not usable), for the messages
  bool usable_right = false;  // some usable estimate lay within 5 ppm of the skew
  bool usable_wrong = false;  // some usable estimate lay more than 10 ppm off it
  double final_ppm = 0.0;     // the last published estimate, usable or not
  double box_late_ms = 0.0;   // how late the box let a capture block leave, at most
};

DriftRun drift_run(kel::test::Attempt& attempt) {
  DriftRun run;
  LoopRig rig;
  EXPECT_TRUE(rig.ready());
  // 16-frame blocks give the estimator 3000 points a second (usable after about 4 s); 16 s leave
  // time for the surplus to build up above the trim threshold and be trimmed.
  rig.start_box("box", {"--beacon-port", "0", "--skew-ppm", "190", "--frames", "16"});
  const HostRun host = rig.run_host({"--duration", "16", "--buffer", "64", "--quiet"});
  kel::test::note_host_lateness(host.report, attempt);
  const nlohmann::json box = rig.stop_box("box");
  kel::test::note_box_lateness(box, attempt, kBoxLateLimitMs);
  if (box.is_object() && box.contains("counters"))
    run.box_late_ms = double(box["counters"].value("capture_late_max_us", uint64_t{0})) / 1000.0;
  EXPECT_EQ(host.exit_code, 0) << host.err;
  run.samples = host.report["telemetry"]["samples"];
  for (const nlohmann::json& s : run.samples) {
    const double ppm = s["rate_raw_ppm"].get<double>();
    const bool usable = s["rate_usable"] == 1;
    run.estimates += " " + std::to_string(ppm) + (usable ? "" : "?");
    run.usable_right = run.usable_right || (usable && std::fabs(ppm - kSkewPpm) <= 5.0);
    run.usable_wrong = run.usable_wrong || (usable && std::fabs(ppm - kSkewPpm) > 10.0);
    run.final_ppm = ppm;
  }
  run.estimates += "\n";
  return run;
}

TEST(KelLoopDriftSlow, A190PpmFastBoxIsMeasuredWithin5PpmAndTrimmedAtTheTrimCadence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // 1.3 ms IO cycles of an instrumented plug-in run late often enough that the level is answered by
  // flushes rather than crossfades; the cadence is a property of the release build.
  GTEST_SKIP() << "timing acceptance: runs in the release build";
#endif
  // The estimator takes the kernel's receive stamps, but the emulator's send times are only as good
  // as its scheduling, and the plug-in's IO cycles only as punctual as the host's: late IO cycles
  // may raise the level past the flush threshold so that flushes answer it instead of crossfades.
  // Such runs are made again, up to three; a usable estimate that is wrong fails at once.
  kel::test::retry_on_busy_machine(3, [&](kel::test::Attempt& attempt) {
    const DriftRun run = drift_run(attempt);
    ASSERT_GE(run.samples.size(), 6u);
    // A usable estimate steers the clock, so it must be right whatever the load.
    if (run.usable_wrong) attempt.wrong_result();
    EXPECT_FALSE(run.usable_wrong) << "a usable estimate more than 10 ppm off; estimates (ppm, ? = not usable):\n"
                                   << run.estimates;
    // The estimate the run ends with is measured right, usable or not: by then it is the median of
    // five 2.7 s slopes and the three short first ones, which lies within the range of the five.
    EXPECT_NEAR(run.final_ppm, kSkewPpm, 5.0) << "estimates (ppm, ? = not usable):\n" << run.estimates;
    // The estimator calls its estimate usable only when its slopes agree within 3 ppm. Arrivals held
    // off by a busy machine bend the slopes apart (the estimator is built to withhold the flag then,
    // never to flag a wrong rate), so it must become usable only when the box sent on time.
    if (run.box_late_ms <= kBoxLateLimitMs) {
      EXPECT_TRUE(run.usable_right) << "the box sent on time (late by at most " << run.box_late_ms
                                    << " ms), yet no usable estimate within 5 ppm; estimates (ppm, ? = not usable):\n"
                                    << run.estimates;
    } else if (!run.usable_right) {
      std::fprintf(stderr, "the box was held off (a capture block left %.3f ms late): the estimate stayed unusable\n",
                   run.box_late_ms);
    }

    // Trims: by crossfade, at most one per 160 reads of 64 frames between two snapshots. (A flush
    // answers a level above the flush threshold, which a late IO cycle on a busy machine can cause.)
    const nlohmann::json& last = run.samples.back();
    if (last["drift_flushes"].get<uint64_t>() > 0) attempt.missed_deadline("flushes answered the level");
    EXPECT_GT(last["drift_crossfades"].get<uint64_t>(), 0u) << "flushes: " << last["drift_flushes"];
    for (size_t i = 1; i < run.samples.size(); ++i) {
      const uint64_t reads =
          run.samples[i]["io_cycles"].get<uint64_t>() - run.samples[i - 1]["io_cycles"].get<uint64_t>();
      const uint64_t trims = run.samples[i]["drift_crossfades"].get<uint64_t>() -
                             run.samples[i - 1]["drift_crossfades"].get<uint64_t>();
      EXPECT_LE(trims, reads / 160 + 1) << "at " << run.samples[i]["t_s"] << " s";
    }
  });
}

}  // namespace
}  // namespace kel::looptest
