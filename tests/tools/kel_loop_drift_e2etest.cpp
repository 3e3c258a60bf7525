// kel-box-emu on another host runs its sample clock 190 ppm fast. The plug-in's rate estimate
// becomes usable and lands within 5 ppm of it, and the surplus audio is trimmed frame by frame by
// crossfade, never more often than once per 160 reads. (An estimate counts as usable only below
// 200 ppm, so the skew stays that far below the limit that the 5 ppm window fits under it.)
#include <cmath>

#include "tests/tools/kel_loop_rig.h"

namespace kel::looptest {
namespace {

TEST(KelLoopDrift, A190PpmFastBoxIsMeasuredWithin5PpmAndTrimmedAtTheTrimCadence) {
  LoopRig rig;
  ASSERT_TRUE(rig.ready());
  // 16-frame blocks give the estimator 3000 points a second (usable after about 4 s).
  rig.start_box("box", {"--beacon-port", "0", "--skew-ppm", "190", "--frames", "16"});
  const HostRun host = rig.run_host({"--duration", "12", "--buffer", "64", "--quiet"});
  rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;
  const nlohmann::json& samples = host.report["telemetry"]["samples"];
  ASSERT_GE(samples.size(), 6u);

  double first_good_s = -1.0;
  std::string estimates;
  for (const nlohmann::json& s : samples) {
    const double ppm = s["rate_raw_ppm"].get<double>();
    estimates += " " + std::to_string(ppm) + (s["rate_usable"] == 1 ? "" : "?");
    if (first_good_s < 0 && s["rate_usable"] == 1 && std::fabs(ppm - 190.0) <= 5.0) first_good_s = s["t_s"];
  }
  EXPECT_GE(first_good_s, 0.0) << "estimates (ppm, ? = not usable):" << estimates;

  // Trims: by crossfade, at most one per 160 reads of 64 frames between two snapshots. (A flush
  // answers a level above the flush threshold, which a late IO cycle on a busy machine can cause.)
  const nlohmann::json& last = samples.back();
  EXPECT_GT(last["drift_crossfades"].get<uint64_t>(), 0u);
  for (size_t i = 1; i < samples.size(); ++i) {
    const uint64_t reads = samples[i]["io_cycles"].get<uint64_t>() - samples[i - 1]["io_cycles"].get<uint64_t>();
    const uint64_t trims =
        samples[i]["drift_crossfades"].get<uint64_t>() - samples[i - 1]["drift_crossfades"].get<uint64_t>();
    EXPECT_LE(trims, reads / 160 + 1) << "at " << samples[i]["t_s"] << " s";
  }
}

}  // namespace
}  // namespace kel::looptest
