// The box emulator's scripted evidence: run xruns, flight incidents and the mixer transcript.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/kel-box-emu/box_diag_routes.h"
#include "tools/kel-box-emu/box_options.h"

namespace {

using namespace kel::boxemu;

// An incident is given as a kind with an optional headroom after a colon, and a transcript as a
// comma-separated list of ok and fail. Both lists must keep their order.
TEST(BoxEmuScriptedEvidence, OptionsParseAndRefuseBadValues) {
  BoxOptions o;
  bool help = false;
  std::string error;
  const char* args[] = {"--flight-incident", "3:-250", "--flight-incident", "7",
                        "--transcript",      "ok,fail,ok", "--script-counter", "ber_errors:2"};
  // The 8 is the number of entries in args and must change with them.
  ASSERT_TRUE(parse_box_options(8, args, &o, &help, &error)) << error;
  ASSERT_EQ(o.diag.evidence.incidents.size(), 2u);
  EXPECT_EQ(o.diag.evidence.incidents[0].kind, 3u);
  EXPECT_EQ(o.diag.evidence.incidents[0].headroom_us, -250);
  // The second incident was given as a bare 7, so its headroom falls back to 0.
  EXPECT_EQ(o.diag.evidence.incidents[1].headroom_us, 0);
  ASSERT_EQ(o.diag.evidence.transcript.size(), 3u);
  EXPECT_FALSE(o.diag.evidence.transcript[1].ok);
  // No number at all, a colon with nothing after it, a negative kind and a fractional headroom.
  // The headroom may be negative, as -250 above shows, but the kind may not.
  for (const char* bad : {"x", "3:", "-1", "3:1.5"}) {
    const char* a[] = {"--flight-incident", bad};
    EXPECT_FALSE(parse_box_options(2, a, &o, &help, &error)) << bad;
  }
  // An empty list, an empty last entry and an unknown word each refuse the whole transcript.
  for (const char* bad : {"", "ok,", "ok,maybe"}) {
    const char* a[] = {"--transcript", bad};
    EXPECT_FALSE(parse_box_options(2, a, &o, &help, &error)) << bad;
  }
}

TEST(BoxEmuScriptedEvidence, DocumentsCarryWhatIsScripted) {
  BoxDiagOptions options;
  options.counters = {{"alsa_xruns_in_run", 2, 0}, {"ber_errors", 5, 0}, {"hw_crc_errors", 1, 0}};
  options.evidence.incidents = {{3, -250}};
  options.evidence.transcript = {{true}, {false}};
  int64_t mono = 9'000'000'000;
  // Both clocks are passed in as functions with fixed results, so the times in the documents can
  // be compared exactly. The first reads mono, which must outlive the routes because it is
  // captured by reference.
  BoxDiagRoutes routes(options, "box-a", {[&mono] { return mono; }, [] { return int64_t{1767225600123}; }});
  const ScriptedTelemetryCounters t = routes.telemetry_request();
  EXPECT_EQ(t.alsa_xruns_in_run, 2u);
  EXPECT_EQ(t.ber_errors, 5u);
  EXPECT_EQ(t.hw_crc_errors, 1u);

  const auto diag = nlohmann::json::parse(routes.answer("GET", "/api/v1/diag")->body);
  // The scripted count of 2 appears in the telemetry above and here, so both views have to agree.
  EXPECT_EQ(diag["alsa_runtime"]["xruns_in_run"], 2);
  // Ids start at 1, and the time is the 9 seconds that the first clock returns. Kind and headroom
  // come from the script.
  EXPECT_EQ(diag["flight_recorder"]["incidents"],
            nlohmann::json::parse(R"([{"id":1,"monotonic_ns":9000000000,"kind":3,"headroom_us":-250,
                                      "pre_count":32,"post_count":32}])"));
  const auto mixer = nlohmann::json::parse(routes.answer("GET", "/api/v1/mixer")->body);
  const auto& transcript = mixer["manager"]["transcript"];
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0]["ok"], true);
  EXPECT_EQ(transcript[1]["ok"], false);
  // A failed step is marked twice, by ok being false and by the direction ERR.
  EXPECT_EQ(transcript[1]["dir"], "ERR");
  EXPECT_EQ(transcript[1]["mono_ns"], 9000000000);

  // Nothing scripted: the documents keep their plain form.
  BoxDiagOptions plain;
  // A second instance with empty options on the same clocks, so any difference comes from the
  // script alone.
  BoxDiagRoutes quiet(plain, "box-a", {[&mono] { return mono; }, [] { return int64_t{1767225600123}; }});
  const auto plain_diag = nlohmann::json::parse(quiet.answer("GET", "/api/v1/diag")->body);
  // The keys must be absent, not present with zero or an empty list, so a reader can tell that
  // nothing was scripted.
  EXPECT_FALSE(plain_diag["alsa_runtime"].contains("xruns_in_run"));
  EXPECT_FALSE(plain_diag.contains("flight_recorder"));
  EXPECT_FALSE(nlohmann::json::parse(quiet.answer("GET", "/api/v1/mixer")->body)["manager"].contains("transcript"));
}

}  // namespace
