// The box diagnostics walk, the mixer walk and the mixer server's diagnostics.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/inspect/box_diagnostics_evidence.h"
#include "cli/inspect/box_host_time.h"
#include "cli/inspect/mixer_diagnostics_evidence.h"
#include "cli/inspect/mixer_passport_evidence.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleEntryMap;
using kel::cli::BundleInspection;
using kel::cli::InspectionContext;
using kel::cli::TimelineEvent;

// Runs the box diagnostics pass and then the mixer passport pass over small bundles held in
// memory, and compares what they leave behind with literal expectations. A test hands walk a map
// of entry names to JSON texts, optionally with a prepared starting record, and reads findings,
// evidence, timeline, signals and box tables from the result. Clock anchors or a build stamp must
// be in that starting record before the passes run, because host times and stamp precedence depend
// on them. The host time arithmetic is also tested directly, apart from any bundle.
struct WalkResult {
  BundleInspection record;
  kel::cli::VerdictSignals signals;
  kel::cli::BoxEvidenceTables tables;
};

// The passes write into r through the context, so record and signals need no copying back. The box
// tables belong to the context and must be copied out before it goes out of scope.
WalkResult walk(const BundleEntryMap& entries, BundleInspection start = {}) {
  WalkResult r{std::move(start), {}, {}};
  InspectionContext c{entries, r.record, r.signals};
  kel::cli::scan_box_diagnostics(c);
  kel::cli::scan_mixer_passports(c);
  r.tables = c.box_tables;
  return r;
}

// Stores the offset both as the record's own clock offset and as an anchor for the given address.
// The offset is what gets added to a box time to reach host time: box time 200 with offset 1000
// becomes 1200.
BundleInspection anchored(std::string ip, int64_t offset) {
  BundleInspection record;
  record.have_clock_anchor = true;
  record.clock_offset_ns = offset;
  record.clock_anchors.push_back({std::move(ip), "", offset, 1.0});
  return record;
}

// A box key is the part of the entry name after the prefix, without .json and with dots and
// hyphens turned into underscores. The kernel_diag entry names no box, so it adds no key and its
// count goes under "*". The entry that does not parse leaves no key either.
TEST(BoxDiagnosticsEvidence, BoxKeysAndRunCountersFollowTheEntryNames) {
  const WalkResult r = walk({
      {"stagebox_diag_192.168.1.20.json", R"({"node_id":"sb-1","alsa_runtime":{"xruns_in_run":0,"playback_xruns":0}})"},
      {"stagebox_diag_box-a", R"({"alsa_runtime":{"playback_xruns":7}})"},
      {"box/kernel_diag.json", R"({"alsa_runtime":{"xruns_in_run":3}})"},
      {"stagebox_diag_broken.json", "{"},
  });
  EXPECT_EQ(r.tables.diag_box_keys, (std::vector<std::string>{"192_168_1_20", "box_a"}));
  // The zero of the first entry is stored twice, under its address and under its node_id sb-1.
  // box_a is absent because its document has no xruns_in_run, and its 7 playback xruns raise no
  // finding for the same reason.
  const std::map<std::string, uint64_t, std::less<>> counts = {{"*", 3}, {"192_168_1_20", 0}, {"sb_1", 0}};
  EXPECT_EQ(r.tables.alsa_run_xruns, counts);
  EXPECT_EQ(r.record.findings, (std::vector<std::string>{"stagebox_diag_alsa_runtime_xruns"}));
  EXPECT_EQ(r.record.evidence,
            (std::vector<std::string>{"box/kernel_diag.json: alsa_runtime.xruns_in_run=3, playback_xruns=0"}));
  EXPECT_TRUE(r.signals.box_side_fault);
  EXPECT_TRUE(r.signals.box_data_seen);
}

// The presence of xruns_in_run decides whether the block is used at all. Once present, a value
// that is text or negative is stored as 0, and a nonzero playback_xruns is then enough for a
// finding.
TEST(BoxDiagnosticsEvidence, RunCounterPresenceRules) {
  const struct {
    const char* name;
    const char* diag;
    std::optional<uint64_t> stored;
    bool finding;
  } cases[] = {
      {"no xruns_in_run", R"({"alsa_runtime":{"playback_xruns":7}})", std::nullopt, false},
      {"zero counts", R"({"alsa_runtime":{"xruns_in_run":0,"playback_xruns":0}})", 0, false},
      {"playback only", R"({"alsa_runtime":{"xruns_in_run":0,"playback_xruns":2}})", 0, true},
      {"run count of another type", R"({"alsa_runtime":{"xruns_in_run":"4"}})", 0, false},
      {"negative run count", R"({"alsa_runtime":{"xruns_in_run":-4}})", 0, false},
      {"runtime not an object", R"({"alsa_runtime":[1]})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WalkResult r = walk({{"stagebox_diag_10.0.0.7.json", c.diag}});
    const auto it = r.tables.alsa_run_xruns.find("10_0_0_7");
    // Turning a missing key into nullopt keeps "nothing stored" apart from "0 stored", which the
    // table treats as different outcomes.
    EXPECT_EQ(it == r.tables.alsa_run_xruns.end() ? std::nullopt : std::optional<uint64_t>(it->second), c.stored);
    EXPECT_EQ(!r.record.findings.empty(), c.finding);
    EXPECT_EQ(r.signals.box_side_fault, c.finding);
  }
  // Both names reduce to the key 10_0_0_7. The table keeps 6, neither the first count nor the sum
  // of 7.
  const WalkResult later = walk({{"stagebox_diag_10.0.0.7.json", R"({"alsa_runtime":{"xruns_in_run":1}})"},
                                 {"stagebox_diag_10.0.0.7.json.old", R"({"alsa_runtime":{"xruns_in_run":6}})"}});
  EXPECT_EQ(later.tables.alsa_run_xruns.at("10_0_0_7"), 6u);
}

// The number 5 is dropped, while the empty string still counts as an anomaly and leaves the bare
// prefix as its finding.
TEST(BoxDiagnosticsEvidence, AnomalyArrayKeepsTextsOnly) {
  const WalkResult r = walk({{"stagebox_diag_a.json", R"({"anomalies":["irq_unpinned",5,""]})"}});
  EXPECT_EQ(r.record.findings, (std::vector<std::string>{"stagebox_diag:irq_unpinned", "stagebox_diag:"}));
  EXPECT_EQ(r.record.evidence,
            (std::vector<std::string>{"stagebox_diag_a.json: anomaly=irq_unpinned", "stagebox_diag_a.json: anomaly="}));
  EXPECT_TRUE(r.signals.box_side_fault);
}

// Covers the fallbacks between alternative field names. monotonic_ns goes before mono_ns unless it
// is negative, and incident_id stands in for a missing id. A headroom_ns of the wrong type still
// blocks headroom_us, so the second incident shows 0 and not 12000.
TEST(BoxDiagnosticsEvidence, FlightIncidentsGoOnTheHostClock) {
  const std::string name = "stagebox_diag_10.0.0.7.json";
  const WalkResult r = walk(
      {{name, R"({"flight_recorder":{"incidents":[
          {"mono_ns":100,"monotonic_ns":200,"id":4,"kind":2,"headroom_ns":-50,"pre_samples":[1,2],"post_count":3},
          {"mono_ns":100,"monotonic_ns":-1,"incident_id":5,"headroom_ns":"x","headroom_us":12},
          {"monotonic_ns":300,"headroom_us":-3.7,"pre_count":9,"pre_samples":{}},
          "not an incident",
          {"monotonic_ns":0}]}})"}},
      anchored("10.0.0.7", 1000));
  // Events stay in document order, so 1200 precedes 1100, and the text element is skipped.
  // Headroom of -3.7 us is cut to -3 before scaling, giving -3000 ns. A pre_samples array is
  // counted by its length, but an object is not, so pre_count=9 is used there. Box time 0 means no
  // time and stays 0 despite the offset.
  const std::vector<TimelineEvent> expected = {
      {1200, "box_mono=200", "stagebox", name + " flight_incident id=4 kind=2 headroom_ns=-50 pre=2 post=3"},
      {1100, "box_mono=100", "stagebox", name + " flight_incident id=5 kind=0 headroom_ns=0 pre=0 post=0"},
      {1300, "box_mono=300", "stagebox", name + " flight_incident id=0 kind=0 headroom_ns=-3000 pre=9 post=0"},
      {0, "box_mono=0", "stagebox", name + " flight_incident id=0 kind=0 headroom_ns=0 pre=0 post=0"},
  };
  EXPECT_EQ(r.record.timeline, expected);
  // Recorded incidents are timeline material only: they mark box data as seen without accusing the
  // box.
  EXPECT_TRUE(r.record.findings.empty());
  EXPECT_FALSE(r.signals.box_side_fault);
  EXPECT_TRUE(r.signals.box_data_seen);
}

// Tries a record without any anchor and one whose two anchors both belong to other boxes. Neither
// may lend its offset, so host time is 0 and the box's own time survives only in the timestamp
// text.
TEST(BoxDiagnosticsEvidence, IncidentsOfAnUnanchoredBoxHaveNoHostTime) {
  BundleInspection two = anchored("10.0.0.8", 5);
  two.clock_anchors.push_back({"10.0.0.9", "", 6, 1.0});
  for (const BundleInspection& start : {BundleInspection{}, two}) {
    const WalkResult r =
        walk({{"stagebox_diag_10.0.0.7.json", R"({"flight_recorder":{"incidents":[{"mono_ns":77}]}})"}}, start);
    ASSERT_EQ(r.record.timeline.size(), 1u);
    EXPECT_EQ(r.record.timeline[0].host_mono_ns, 0u);
    EXPECT_EQ(r.record.timeline[0].timestamp, "box_mono=77");
  }
}

// A result of 0 stands for "no host time". It is returned for a missing offset, for box time 0,
// and when the sum is not positive or exceeds INT64_MAX.
TEST(BoxHostTime, SumIsCheckedAgainstTheSignedRange) {
  // The first value a signed 64-bit integer cannot hold. A box time above it is still usable if
  // the offset brings the sum back into range: 2^63+5 with -10 gives 2^63-5, and with INT64_MIN
  // gives 5, whereas +100 gives 0.
  constexpr uint64_t kTwo63 = uint64_t{1} << 63;
  const struct {
    uint64_t box;
    std::optional<int64_t> offset;
    uint64_t host;
  } cases[] = {
      {5000, 100, 5100},
      {5000, std::nullopt, 0},
      {0, 100, 0},
      {100, -100, 0},
      {100, -200, 0},
      {kTwo63 + 5, 100, 0},
      {kTwo63 + 5, -10, kTwo63 - 5},
      {kTwo63 + 5, INT64_MIN, 5},
      {UINT64_MAX, 0, 0},
      {uint64_t{INT64_MAX}, 1, 0},
      {uint64_t{INT64_MAX}, 0, uint64_t{INT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    EXPECT_EQ(kel::cli::box_event_host_time(c.box, c.offset), c.host);
  }
}

// The JSON number is 2^63+5, so it must be read as unsigned to be printed intact in the timestamp.
// Adding the offset of 100 leaves the signed range, hence host time 0.
TEST(BoxDiagnosticsEvidence, BoxTimeAboveTheSignedRangeGivesNoHostTime) {
  const WalkResult r = walk({{"stagebox_diag_10.0.0.7.json",
                              R"({"flight_recorder":{"incidents":[{"monotonic_ns":9223372036854775813}]}})"}},
                            anchored("10.0.0.7", 100));
  ASSERT_EQ(r.record.timeline.size(), 1u);
  EXPECT_EQ(r.record.timeline[0].host_mono_ns, 0u);
  EXPECT_EQ(r.record.timeline[0].timestamp, "box_mono=9223372036854775813");
}

// Builds a transcript nested under manager, with summaries x0 to x(count-1). Times start at 1
// because 0 would read as no time.
std::string transcript(int count, bool ok) {
  std::string t = R"({"manager":{"transcript":[)";
  for (int i = 0; i < count; ++i) {
    t += (i ? "," : "") + std::string(R"({"mono_ns":)") + std::to_string(i + 1) + R"(,"summary":"x)" +
         std::to_string(i) + R"(","ok":)" + (ok ? "true" : "false") + "}";
  }
  return t + "]}}";
}

// Up to 8 exchanges are listed whatever their outcome. From 9 on successes are left out, and
// failures stop at 24, so 30 of them end with x23. Failed exchanges alone do not set the mixer
// fault signal.
TEST(MixerPassportEvidence, LongTranscriptsGiveOnlyTheirFailures) {
  const struct {
    const char* name;
    int count;
    bool ok;
    size_t events;
  } cases[] = {{"8 successes", 8, true, 8}, {"9 successes", 9, true, 0}, {"30 failures", 30, false, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WalkResult r = walk({{"stagebox_mixer_10.0.0.7.json", transcript(c.count, c.ok)}});
    ASSERT_EQ(r.record.timeline.size(), c.events);
    if (c.events > 0) {
      EXPECT_EQ(r.record.timeline[0].summary,
                std::string("stagebox_mixer_10.0.0.7.json [") + (c.ok ? "OK" : "ERR") + "] x0");
      const std::string last = "] x" + std::to_string(c.events - 1);
      EXPECT_TRUE(r.record.timeline.back().summary.ends_with(last)) << r.record.timeline.back().summary;
    }
    EXPECT_TRUE(r.signals.box_data_seen);
    EXPECT_FALSE(r.signals.mixer_side_fault);
  }
}

// Here the transcript sits at the top level of the document instead of under manager, and only the
// text anomaly raises the finding and the fault signal.
TEST(MixerPassportEvidence, ExchangeLabelsTextsAndTimes) {
  const std::string name = "box1_mixer_passport.json";
  const WalkResult r = walk(
      {{name, R"({"anomalies":["osc_timeout",1],"transcript":[
          {"ok":false,"port":9000,"field":"gain","value":-3,"mono_ns":50},
          {"op":"SET","field":7,"value":2.5,"wall_iso":"2026-01-01T00:00:00Z"},
          {"dir":"TIMEOUT","ok":"no","summary":"no answer"},
          {"op":"ERR","ok":true},
          9]})"}},
      anchored("box1", 1000));
  // The label comes from op or dir, and ERR is used when neither is given and ok is false. FAIL
  // needs a boolean false, so the last exchange is labelled ERR yet ends in ok. A summary replaces
  // the port, field and value text, and 2.5 is cut to 2. Without mono_ns the wall time becomes the
  // timestamp.
  const std::vector<TimelineEvent> expected = {
      {1050, "box_mono=50", "mixer", name + " [ERR] port=9000 field=gain val=-3 FAIL"},
      {0, "2026-01-01T00:00:00Z", "mixer", name + " [SET] port=0 field=7 val=2 ok"},
      {0, "box_mono=0", "mixer", name + " [TIMEOUT] no answer"},
      {0, "box_mono=0", "mixer", name + " [ERR] port=0 field=0 val=0 ok"},
  };
  EXPECT_EQ(r.record.timeline, expected);
  EXPECT_EQ(r.record.findings, (std::vector<std::string>{"stagebox_mixer:osc_timeout"}));
  EXPECT_EQ(r.record.evidence, (std::vector<std::string>{name + ": anomaly=osc_timeout"}));
  EXPECT_TRUE(r.signals.mixer_side_fault);
}

// "[1]" is valid JSON but not an object, and it is treated like the unreadable and the empty
// entry.
TEST(BoxEvidence, EntriesThatDoNotParseAreNoBoxData) {
  const WalkResult r =
      walk({{"stagebox_diag_a.json", "[1]"}, {"stagebox_mixer_a.json", "nope"}, {"x_kernel_diag", ""}});
  EXPECT_FALSE(r.signals.box_data_seen);
  EXPECT_TRUE(r.record.findings.empty());
  EXPECT_TRUE(r.tables.diag_box_keys.empty());
}

// However many reasons there are, they give one finding and share one evidence line, joined by
// commas. The stamp comes from build_stamp or dashboard.built and never replaces one already in
// the record. An unreachable server contributes neither faults nor its stamp.
TEST(MixerDiagnosticsEvidence, ReachableFaultsAndTheLedger) {
  const struct {
    const char* name;
    const char* doc;
    std::string stamp_before;
    std::vector<std::string> findings;
    std::vector<std::string> evidence;
    std::string stamp_after;
  } cases[] = {
      {"one reason", R"({"xrun_ledger":{"by_cause":{"network_underrun":4}}})", "", {"mixer_server_fault"},
       {"mixer_diagnostics.json: kel_server_network_xruns=4"}, ""},
      {"two reasons in summary order",
       R"({"system_stats":{"overbudget_count":3},"clock_slip":{"slip_wake_us":{"count":1}},"build_stamp":"m-1"})", "",
       {"mixer_server_fault"},
       {"mixer_diagnostics.json: kel_server_dsp_over_budget=3, kel_server_clock_slips=1"},
       "m-1"},
      {"no reasons", R"({"dashboard":{"built":"m-2"}})", "", {}, {}, "m-2"},
      {"stamp already known", R"({"dashboard":{"built":"m-2"}})", "manifest", {}, {}, "manifest"},
      {"unreachable", R"({"reachable":false,"dashboard":{"built":"m-3"},"system_stats":{"overbudget_count":3}})", "",
       {},
       {}, ""},
      {"not JSON", "{", "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInspection start;
    start.mixer_build_stamp = c.stamp_before;
    const WalkResult r = walk({{"mixer_diagnostics.json", c.doc}}, start);
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.signals.mixer_side_fault, !c.findings.empty());
    EXPECT_EQ(r.record.mixer_build_stamp, c.stamp_after);
    // The mixer server's document says nothing about the box, so it must not count as box data.
    EXPECT_FALSE(r.signals.box_data_seen);
  }
  EXPECT_EQ(kel::cli::join_or_ok({}), "ok");
}

// Ledger times are already host times, so the anchor's 1000 is not added. mono_ns is preferred
// here, the reverse of flight incidents, and a negative one gives way to monotonic_ns. Events are
// read even though the server was unreachable.
TEST(MixerDiagnosticsEvidence, LedgerEventsKeepTheirHostTimes) {
  const WalkResult r = walk({{"mixer_diagnostics.json", R"({"reachable":false,"xrun_ledger":{
      "recent":[{"mono_ns":1}],
      "entries":[{"mono_ns":500,"monotonic_ns":900,"cause":"dsp_over_budget","frames":64,"timestamp":"t1"},
                 {"mono_ns":-1,"monotonic_ns":900,"frames":-2}, 3],
      "events":{"mono_ns":7}}})"}},
                            anchored("x", 1000));
  // Elements of entries come before those of recent, although the document lists recent first. The
  // events member is an object, not an array, so its 7 never appears. A missing cause becomes xrun
  // and negative frames become 0.
  const std::vector<TimelineEvent> expected = {
      {500, "t1", "mixer", "kel-server xrun cause=dsp_over_budget frames=64"},
      {900, "", "mixer", "kel-server xrun cause=xrun frames=0"},
      {1, "", "mixer", "kel-server xrun cause=xrun frames=0"},
  };
  EXPECT_EQ(r.record.timeline, expected);
  EXPECT_TRUE(r.record.findings.empty());
}

// The mixer server's entry is listed first, yet its finding lands between the box diagnostics and
// the mixer passport findings: the order comes from the passes, not from the bundle.
TEST(BoxEvidence, FindingsFollowTheWalkOrder) {
  const WalkResult r = walk({
      {"mixer_diagnostics.json", R"({"system_stats":{"overbudget_count":1}})"},
      {"stagebox_diag_b.json", R"({"anomalies":["d"]})"},
      {"stagebox_mixer_a.json", R"({"anomalies":["m"]})"},
  });
  EXPECT_EQ(r.record.findings,
            (std::vector<std::string>{"stagebox_diag:d", "mixer_server_fault", "stagebox_mixer:m"}));
}

}  // namespace
