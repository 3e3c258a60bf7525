// The driver telemetry and driver log passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inspect/driver_log_evidence.h"
#include "cli/inspect/driver_telemetry_evidence.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleEntryMap;
using kel::cli::TimelineEvent;
using kel::test::PassResult;

// Feeds the driver telemetry pass and the driver log pass small bundles held in memory and
// compares findings, evidence, blind spots and fault signals with literal expectations. Telemetry
// cases are single JSON documents, while log cases are put together from a line builder and a few
// constant lines that mark sessions, skips and receive pauses. Two parts of the log pass, the
// search for the newest time and the event reader, are also called directly, because their limits
// and clock rules are easier to pin down on bare text.
struct TelemetryCase {
  const char* name;
  const char* json;  // nullptr: no entry
  std::vector<std::string> findings;
  std::vector<std::string> evidence;
  std::vector<std::string> blind_spots;
  bool host_fault;
  bool network_fault;
};

// A callback gap of 4500 us or any host skip counts as a host stall. A receive gap is reported
// from 10000 us, but not when the callback gap itself is a stall: 5000 hides a receive gap of
// 20000, while 3 skips with a gap of 100 do not hide 10000. shm_available must be the boolean true
// for the numbers to be looked at.
TEST(DriverTelemetryEvidence, StallsAndReceiveGapsFollowTheirThresholds) {
  // Three outcomes without findings are kept apart. A missing entry, or a document that says there
  // is no page, is passed over silently. A stub, a non-object or broken JSON becomes a blind spot.
  const TelemetryCase cases[] = {
      {"no entry", nullptr, {}, {}, {}, false, false},
      {"collector stub", R"({"driver_telemetry":"unavailable","shm_available":true,"host_skips_in":4})", {}, {},
       {"driver_shm_unavailable"}, false, false},
      {"not an object", "[]", {}, {}, {"driver_shm_unavailable"}, false, false},
      {"not JSON", "{\"shm", {}, {}, {"driver_shm_unavailable"}, false, false},
      {"no page", R"({"shm_available":false,"callback_gap_max_us":9000})", {}, {}, {}, false, false},
      {"page flag of another type", R"({"shm_available":"true","callback_gap_max_us":9000})", {}, {}, {}, false, false},
      {"gap 4500", R"({"shm_available":true,"callback_gap_max_us":4500})", {"driver_shm_host_stall"},
       {"driver_telemetry.json: callback_gap_max_us=4500.0, host_skips_in=0, tx_slice_drops=0"}, {}, true, false},
      {"gap 4499.9", R"({"shm_available":true,"callback_gap_max_us":4499.9})", {}, {}, {}, false, false},
      {"skips with a receive gap",
       R"({"shm_available":true,"callback_gap_max_us":100,"host_skips_in":3,"rx_gap_max_us":10000})",
       {"driver_shm_host_stall", "driver_shm_rx_gap"},
       {"driver_telemetry.json: callback_gap_max_us=100.0, host_skips_in=3, tx_slice_drops=0",
        "driver_telemetry.json: rx_gap_max_us=10000.0"},
       {}, true, true},
      {"long gap hides the receive gap",
       R"({"shm_available":true,"callback_gap_max_us":5000,"rx_gap_max_us":20000,"tx_slice_drops":2})",
       {"driver_shm_host_stall"},
       {"driver_telemetry.json: callback_gap_max_us=5000.0, host_skips_in=0, tx_slice_drops=2"}, {}, true, false},
      {"receive gap alone", R"({"shm_available":true,"rx_gap_max_us":12345.67})", {"driver_shm_rx_gap"},
       {"driver_telemetry.json: rx_gap_max_us=12345.7"}, {}, false, true},
  };
  for (const TelemetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    BundleEntryMap entries;
    // A null text leaves the map empty, which is a different case from an entry with unreadable
    // content.
    if (c.json) entries["driver_telemetry.json"] = c.json;
    const PassResult r = kel::test::run_passes(entries, {}, kel::cli::scan_driver_telemetry);
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.record.blind_spots, c.blind_spots);
    EXPECT_EQ(r.signals.host_fault, c.host_fault);
    EXPECT_EQ(r.signals.network_fault, c.network_fault);
  }
}

// The number 7 in the array is skipped, and the absence of a gap or skip means incidents alone
// raise no finding.
TEST(DriverTelemetryEvidence, IncidentsBecomeTimelineEvents) {
  const PassResult r = kel::test::run_passes(
      {{"driver_telemetry.json",
        R"({"shm_available":true,"incidents":[
             {"stream":"","kind":2,"value":-5,"epoch":1,"seq":9,"pre_samples":[{},{},{}],"post_samples":[]},
             7,
             {"mono_ns":123456,"wall_iso":"2026-01-02T03:04:05.006+0100","stream":"out","kind":1,"frames":64,
              "value":9,"epoch":3,"seq":4,"pre_samples":{},"summary":"late callback"},
             {"stream":5,"frames":"x"}]})"}},
      {}, kel::cli::scan_driver_telemetry);
  // value stands in for frames only when frames is missing: the first incident shows -5, the
  // second keeps 64 and ignores 9, and the text "x" gives 0. An empty stream is shown as 0. The
  // window holds the lengths of the two sample arrays, and an object counts as 0.
  const std::vector<TimelineEvent> expected = {
      {0, "", "driver_shm", "incident stream=0 kind=2 frames=-5 ep=1 seq=9 window=3/0"},
      {123456, "2026-01-02T03:04:05.006+0100", "driver_shm",
       "incident stream=out kind=1 frames=64 ep=3 seq=4 window=0/0 (late callback)"},
      {0, "", "driver_shm", "incident stream=5 kind=0 frames=0 ep=0 seq=0 window=0/0"},
  };
  EXPECT_EQ(r.record.timeline, expected);
  EXPECT_TRUE(r.record.findings.empty());
}

// A driver log line as the plug-in writes it.
std::string log_line(uint64_t mono, const std::string& message) {
  // Only mono varies, since the epoch and sequence play no part in these expectations. A message
  // that already ends in a newline, such as kBanner, is followed by an empty line.
  return "[2026-01-02T03:04:05.000+0100 mono=" + std::to_string(mono) + " ep=1 seq=1] " + message + "\n";
}

// Starts a session: statistics above the last such line are ignored.
const std::string kBanner = "=== KelvaneAudio driver log started === build=1.0\n";
// The figure after "CoreAudio" is the skip count, reported as coreaudio_skips=7.
const std::string kSkips = "Stagebox#0 статистика: пропуски CoreAudio 7 за 10 с\n";
const std::string kRxPause = "Stagebox#0 [Event] t=5 kind=rx_pause value=12\n";
// The figure after "макс" is the longest pause in milliseconds, reported as
// worst_rx_pause_ms=12.50. The event line above supplies the count of pauses.
const std::string kPauseSummary = "Stagebox#0 паузы приёма, распределение мс: макс 12.5\n";

TEST(DriverLogEvidence, TheMostRecentLogsLastSessionGivesTheStatistics) {
  struct Case {
    const char* name;
    BundleEntryMap entries;
    std::vector<std::string> findings;
    std::vector<std::string> evidence;
    std::vector<std::string> blind_spots;
    bool host_fault;
    bool network_fault;
  };
  // In the session case the pause lies between two banners, so only the zero drop counters after
  // the second one count, and the result is empty without being a blind spot. In the last case 4
  // slice drops put the blame on the host and suppress the receive pause of the same log.
  const Case cases[] = {
      {"no log", {{"driver_telemetry.json", "{}"}}, {}, {}, {"driver_log_missing"}, false, false},
      {"newest tail wins whatever the name",
       {{"KelvaneAudio.log", log_line(500, "x") + kSkips},
        {"kelvane_driver.log", log_line(900, "y") + "[X] " + kRxPause + kPauseSummary}},
       {"driver_log_rx_pause"},
       {"kelvane_driver.log: rx_pause_events=1, worst_rx_pause_ms=12.50"},
       {},
       false,
       true},
      {"logs without mono are all examined",
       {{"KelvaneAudio.log", kSkips}, {"driver_lifecycle.log", kRxPause + kPauseSummary}, {"other.log", kSkips}},
       {"driver_log_host_drops", "driver_log_rx_pause"},
       {"KelvaneAudio.log: coreaudio_skips=7, tx_slice_drops=0",
        "driver_lifecycle.log: rx_pause_events=1, worst_rx_pause_ms=12.50"},
       {},
       true,
       true},
      {"only the last session counts",
       {{"KelvaneAudio.log", log_line(5, kBanner) + kRxPause + kPauseSummary + log_line(9, kBanner) +
                                 "Stagebox#0 [TxDrops] encode_errors=0 slice_drops=0 frame_drops=0\n"}},
       {}, {}, {}, false, false},
      {"drops hide receive pauses",
       {{"kelvane_audio_driver.log",
         kRxPause + "Stagebox#0 [TxDrops] encode_errors=0 slice_drops=4 frame_drops=0\n" + kPauseSummary}},
       {"driver_log_host_drops"},
       {"kelvane_audio_driver.log: coreaudio_skips=0, tx_slice_drops=4"},
       {},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassResult r = kel::test::run_passes(c.entries, {}, kel::cli::scan_driver_logs);
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.record.blind_spots, c.blind_spots);
    EXPECT_EQ(r.signals.host_fault, c.host_fault);
    EXPECT_EQ(r.signals.network_fault, c.network_fault);
  }
}

// The result is the largest number, not the last: 500 followed by 70 gives 500. A mono= inside the
// message text counts as well, and one without digits is ignored, leaving 0.
TEST(DriverLogEvidence, TheLargestMonoOfTheTailIsFound) {
  EXPECT_EQ(kel::cli::max_mono_in_tail(""), 0u);
  EXPECT_EQ(kel::cli::max_mono_in_tail("mono=x mono=\nno"), 0u);
  EXPECT_EQ(kel::cli::max_mono_in_tail(log_line(500, "a") + log_line(70, "b")), 500u);
  EXPECT_EQ(kel::cli::max_mono_in_tail(log_line(500, "a") + log_line(70, "b mono=900")), 900u);
  // Only the last 32 KiB are read.
  const std::string old = log_line(999999, "old") + std::string(40000, '.') + "\n" + log_line(3, "new");
  EXPECT_EQ(kel::cli::max_mono_in_tail(old), 3u);
}

// The mono of the line's prefix takes precedence over the event's t. Without it, a small t such as
// 42 is taken as monotonic time, and a Unix time needs an anchor, a line carrying both clocks.
TEST(DriverLogEvidence, EventLinesArePlacedOnTheHostClock) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<TimelineEvent> events;
  };
  const uint64_t unix_t = 1767000000000000000ull;
  // The anchor pairs mono 1000 with unix_t, so the event 500 ns later lands at 1500 even though it
  // stands before the anchor line. Without an anchor, host time is 0 and the Unix time moves into
  // the timestamp. A closed bracket prefix is cut from the text, an unclosed one stays, and a line
  // that is nothing but a prefix is kept whole.
  const Case cases[] = {
      {"prefix gives time and text",
       log_line(77, "Stagebox#0 [Event] t=" + std::to_string(unix_t) + " kind=rx_pause value=3"),
       {{77, "2026-01-02T03:04:05.000+0100", "driver_log",
         "Stagebox#0 [Event] t=" + std::to_string(unix_t) + " kind=rx_pause value=3"}}},
      {"unix time without anchor", "Stagebox#0 [Event] t=" + std::to_string(unix_t) + " kind=x value=1\r\n",
       {{0, "unix_ns=" + std::to_string(unix_t), "driver_log",
         "Stagebox#0 [Event] t=" + std::to_string(unix_t) + " kind=x value=1"}}},
      {"unix time with anchor",
       "Stagebox#0 [Event] t=" + std::to_string(unix_t + 500) + " kind=x value=1\n" + "anchor mono=1000 [Event] t=" +
           std::to_string(unix_t) + " kind=y\n",
       {{1500, "", "driver_log", "Stagebox#0 [Event] t=" + std::to_string(unix_t + 500) + " kind=x value=1"},
        {1000, "", "driver_log", "anchor mono=1000 [Event] t=" + std::to_string(unix_t) + " kind=y"}}},
      {"monotonic event time", "[boot] StartIO frames=512 [Event] t=42\n\n[] StopIO\nnothing here\n[bad StopIO",
       {{42, "boot", "driver_log", "StartIO frames=512 [Event] t=42"},
        {0, "", "driver_log", "StopIO"},
        {0, "", "driver_log", "[bad StopIO"}}},
      {"a tag with nothing after it", "[x mono=5 StopIO]",
       {{5, "x", "driver_log", "[x mono=5 StopIO]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimelineEvent> timeline;
    kel::cli::read_event_timeline(c.log, timeline);
    EXPECT_EQ(timeline, c.events);
  }
}

// Of 200 events the last 64 remain, which makes 200-64+1=137 the first. The event already in the
// timeline is neither removed nor counted against the limit, hence 65 in total.
TEST(DriverLogEvidence, ALogAddsItsLastSixtyFourEvents) {
  std::string log;
  for (int i = 1; i <= 200; ++i) log += log_line(static_cast<uint64_t>(i), "Stagebox#0 [Event] t=1 kind=k value=" + std::to_string(i));
  std::vector<TimelineEvent> timeline{{1, "", "driver_shm", "kept"}};
  kel::cli::read_event_timeline(log, timeline);
  ASSERT_EQ(timeline.size(), 65u);
  EXPECT_EQ(timeline[1].host_mono_ns, 137u);
  EXPECT_EQ(timeline.back().host_mono_ns, 200u);
}

}  // namespace
