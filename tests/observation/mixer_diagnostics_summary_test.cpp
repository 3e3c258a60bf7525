/*
 * Feeds small JSON documents to summarize_mixer_diagnostics and checks the summary it returns. The
 * first test covers the reasons that raise the fault flag, comparing whole lists so that their
 * order counts too; the second covers single fields, including members of the wrong type.
 */
#include "observation/mixer_diagnostics_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kel::driver;

using Reasons = std::vector<std::string>;

TEST(MixerDiagnosticsSummary, ReasonTable) {
  struct Case {
    const char* doc;
    Reasons reasons;
  };
  // The ledger total of 5 is a reason when it stands alone, but gives way once a specific cause
  // such as dsp_over_budget is present. The two network causes are added, 3 + 4 = 7. An anomaly
  // count of 8 adds no reason beside the errors.
  const Case cases[] = {
      {R"({"reachable": true, "xrun_ledger": {"total": 5}})", {"kel_server_xrun_ledger=5"}},
      {R"({"xrun_ledger": {"total": 5}, "glitch_diagnostics": {"dsp_over_budget": 2}})",
       {"kel_server_dsp_over_budget=2"}},
      {R"({"xrun_ledger": {"by_cause": {"network_underrun": 3, "network_overflow": 4}}})",
       {"kel_server_network_xruns=7"}},
      {R"({"system_stats": {"overbudget_count": 1}, "xrun_ledger": {"by_cause": {"clock_unlocked": 2}},
          "dsp_glitches": 3, "nan_infs": 4, "clock_slip": {"slip_wake_us": {"count": 5}},
          "diagnostics": {"stats": {"total_errors": 6}}, "xruns": 9})",
       {"kel_server_dsp_over_budget=1", "kel_server_clock_unlocked=2", "kel_server_dsp_glitches=3",
        "kel_server_nan_infs=4", "kel_server_clock_slips=5", "kel_server_errors=6"}},
      {R"({"export_diagnostics": {"export": {"diagnostics": {"total_errors": 2, "total_anomalies": 8}}}})",
       {"kel_server_errors=2"}},
      {R"({"xrun_ledger": "5", "glitch_diagnostics": [1], "pacing_status": 3})", {}},
  };
  for (const Case& c : cases) {
    const MixerDiagnosticsSummary s = summarize_mixer_diagnostics(c.doc);
    EXPECT_EQ(s.reasons, c.reasons) << c.doc;
    EXPECT_EQ(s.fault, !c.reasons.empty()) << c.doc;
    // Most rows have no reachable member, and such a document still counts as reachable.
    EXPECT_TRUE(s.reachable) << c.doc;
  }
}

TEST(MixerDiagnosticsSummary, FieldsAndWrongTypes) {
  MixerDiagnosticsSummary s = summarize_mixer_diagnostics(
      R"({"dashboard": {"version": "1.2", "built": "b7"}, "clock_slip": {"work_us": {"worst": 900.5}},
          "system_stats": {"quantum_budget": {"max_busy_us": 1200, "budget_us": 1333.3}},
          "pacing_status": {"source_switches": 4}, "driver_xruns": "lots", "network_xruns": -2,
          "dsp_glitches": 2.9, "nan_infs": true, "xrun_total": -1, "total_xruns": 3.0})");
  EXPECT_EQ(s.version, "1.2");
  EXPECT_EQ(s.build, "b7");
  // Two members offer a worst time, 900.5 and 1200, and the larger is reported.
  EXPECT_DOUBLE_EQ(s.worst_work_us, 1200);
  EXPECT_DOUBLE_EQ(s.budget_us, 1333.3);
  EXPECT_EQ(s.source_switches, 4u);
  EXPECT_EQ(s.driver_xruns, 0u);
  EXPECT_EQ(s.network_xruns, 0u);
  // A fraction is cut, so 2.9 gives 2, and true counts as 1.
  EXPECT_EQ(s.dsp_glitches, 2u);
  EXPECT_EQ(s.nan_infs, 1u);
  EXPECT_EQ(s.xruns, 0u);  // the document's own totals count only as unsigned integers
  EXPECT_EQ(summarize_mixer_diagnostics(R"({"build_stamp": "s"})").build, "s");
  EXPECT_FALSE(summarize_mixer_diagnostics(R"({"reachable": false})").reachable);
  // The string "no" is not a boolean, so it does not make the server unreachable.
  EXPECT_TRUE(summarize_mixer_diagnostics(R"({"reachable": "no"})").reachable);
  // Text that is not a JSON object means unreachable, unlike an object that lacks the member.
  for (const char* text : {"", "[]", "nope", "{\"a\":"}) EXPECT_FALSE(summarize_mixer_diagnostics(text).reachable);
}

}  // namespace
