/*
 * Checks how growth in mixer counters between two JSON snapshots turns into gap counts and detail
 * lines. A baseline is taken first and an end snapshot second, each under its source's name; the
 * host mixer and the boxes' mixers are counted apart.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "panel/diagnostics/mixer_counter_deltas.h"

namespace {

using namespace kel::driver;
using namespace kel::driver::measure;

using Reasons = std::vector<std::string>;

TEST(MixerCounterDeltas, HostMixerGrowth) {
  struct Case {
    const char* start;
    const char* end;
    uint64_t gaps;
    const char* line;  // empty: none
  };
  // Growth is end minus start, summed over the counters: the second row gives 0 + 2 + 1 = 3. A
  // counter that went down has restarted, so its end value counts whole: 10 to 4 gives 4. An
  // unreachable mixer adds nothing, whatever its counters say.
  const Case cases[] = {
      {R"({"xruns": 10})", R"({"xruns": 15})", 5, "микшер хоста: xruns=5, dsp_over_budget=0, dsp_glitches=0, clock_slips=0"},
      {R"({"xruns": 10, "dsp_over_budget": 1, "dsp_glitches": 1})",
       R"({"xruns": 10, "dsp_over_budget": 3, "dsp_glitches": 2})", 3,
       "микшер хоста: xruns=0, dsp_over_budget=2, dsp_glitches=1, clock_slips=0"},
      {R"({"xruns": 10})", R"({"xruns": 4})", 4, "микшер хоста: xruns=4, dsp_over_budget=0, dsp_glitches=0, clock_slips=0"},
      {"", R"({"xruns": 6})", 6, "микшер хоста: xruns=6, dsp_over_budget=0, dsp_glitches=0, clock_slips=0"},
      {R"({"xruns": 6})", "", 0, ""},
      {R"({"xruns": 6})", R"({"reachable": false, "xruns": 9})", 0, ""},
  };
  for (const Case& c : cases) {
    MixerCounterDeltas d;
    d.take_baseline(kMixerServerSnapshotName, c.start);
    // A snapshot under an unrelated name must not add its 100.
    d.take_end("other", R"({"xruns": 100})");
    d.take_end(kMixerServerSnapshotName, c.end);
    EXPECT_EQ(d.host_mixer_gaps(), c.gaps) << c.start << " → " << c.end;
    EXPECT_EQ(d.detail_lines(), *c.line ? Reasons{c.line} : Reasons{}) << c.start << " → " << c.end;
  }
}

TEST(MixerCounterDeltas, BoxMixersInKeyOrder) {
  MixerCounterDeltas d;
  d.take_baseline(kStageboxMixerSnapshotName,
                  R"({"10.0.0.9": {"manager": {"osc_timeouts": 5}}, "10.0.0.10": {"osc_errors": 4}, "x": 3})");
  // Box .9 grows by 7 - 5 = 2 time-outs; 3.0 is no integer and counts as 0, and the repeated
  // anomaly counts twice. Box .10 restarted its errors, so 1 counts; its negative counter and its
  // non-array anomalies give 0. Box .11 has no baseline and counts from zero.
  d.take_end(kStageboxMixerSnapshotName,
             R"({"10.0.0.9": {"manager": {"osc_timeouts": 7, "osc_errors": 3.0},
                              "anomalies": ["osc_link_down", "osc_link_down", "other", 5]},
                 "10.0.0.10": {"osc_errors": 1, "osc_timeouts": -1, "anomalies": {"a": 1}},
                 "10.0.0.11": {"osc_timeouts": 2, "anomalies": ["sample_rate_mismatch"]},
                 "bad": [1]})");
  // Keys sort as text, so .10 and .11 come before .9.
  EXPECT_EQ(d.detail_lines(), (Reasons{"микшер коробки 10.0.0.10: osc_timeouts=0, osc_errors=1, live_anomalies=0",
                                       "микшер коробки 10.0.0.11: osc_timeouts=2, osc_errors=0, live_anomalies=1",
                                       "микшер коробки 10.0.0.9: osc_timeouts=2, osc_errors=0, live_anomalies=2"}));
  EXPECT_EQ(d.box_mixer_gaps(), 1u + 3u + 4u);
  MixerCounterDeltas broken;
  broken.take_end(kStageboxMixerSnapshotName, "{\"10.0.0.1\": <html>");
  EXPECT_TRUE(broken.detail_lines().empty());
}

}  // namespace
