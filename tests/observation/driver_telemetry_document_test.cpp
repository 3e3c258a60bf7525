/*
 * Checks the JSON text that describes the driver's telemetry, both with a snapshot and without
 * one. Fixed clocks, a fixed host audit and one filled snapshot make the output repeatable, so two
 * forms are compared byte for byte with golden files. The remaining tests parse the text, or
 * compare it directly, to pin the fallback to the legacy text, the caps on incidents and the forms
 * of numbers and times. Tests that print local times hold a UtcZone first, since the texts would
 * otherwise depend on the machine's time zone.
 */
#include "observation/driver_telemetry_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <string>

#include "common/telemetry/telemetry_page_writer.h"
#include "tests/support/temp_dir.h"

namespace {

// UTC for the life of a test, so the local time texts are fixed.
struct UtcZone {
  // A member is initialised before the constructor body runs, so TZ is already UTC when tzset()
  // reads it. The explicit call is needed because localtime_r need not look at TZ again by itself.
  kel::test::ScopedEnv tz{"TZ", "UTC"};
  UtcZone() { tzset(); }
  ~UtcZone() { tzset(); }
};

// Stands in for the clocks and the host audit. Against the fixture snapshot the steady clock is
// 654.321 ms ahead and the wall clock 1042 ms, so mixing up the two would change any figure
// derived from them.
kel::driver::TelemetryDocumentInputs fixed_document_inputs() {
  kel::driver::TelemetryDocumentInputs in;
  in.steady_ns = [] { return uint64_t{987654321000}; };
  in.wall_ms = [] { return int64_t{1772373909042}; };  // 2026-03-01T14:05:09.042Z
  // Echoes the address it is given, which lets a test see that the snapshot's stagebox_ip was
  // passed on.
  in.host_audit_json = [](const std::string& ip) { return "{\"box\": \"" + ip + "\"}"; };
  return in;
}

// A snapshot with one stored incident. The braces zero each field that is not set below.
// Neighbouring counters carry different values, such as 15, 16, 17 and 18, so that two swapped
// fields show up in the golden text.
kel::driver::TelemetrySnapshot fixture_snapshot() {
  kel::driver::TelemetrySnapshot s{};
  s.mono_ns = 987000000000;
  s.wall_ms = 1772373908000;
  s.writer_pid = 4242;
  s.io_active = 1;
  s.session_epoch = 3;
  s.sample_rate = 48000;
  s.buffer_frames = 64;
  s.tx_packet_frames = 64;
  s.in_channels = 18;
  s.out_channels = 14;
  s.return_state = 1;
  s.io_cycles = 75000;
  s.callback_gap_max_ns = 1500;
  s.rx_gap_max_ns = 2'000'000'000;
  s.tx_gap_max_ns = 2'666'000;
  s.tx_call_max_ns = 0;
  s.host_skips_in = 1;
  s.tx_slices_sent = 150000;
  s.rejected_datagrams = 15;
  s.stray_datagrams = 16;
  s.non_finite_samples = 17;
  s.limited_samples = 18;
  s.rate_raw_ppm = 2.5;
  s.discipline_ppm = -0.125;
  // JSON has no NaN, so this value has to come out as null.
  s.ring_level_frames = std::numeric_limits<double>::quiet_NaN();
  s.ring_setpoint_frames = 96;
  s.rate_usable = 1;
  s.net_rtt_us = 210.75;
  s.coverage_requested = 10;
  s.coverage_present = 9;
  s.coverage_missing = 1;
  // One more incident was counted than is stored, so the two numbers cannot stand in for each
  // other.
  s.total_incidents = 2;
  s.incidents_stored = 1;
  kel::driver::FlightIncident& f = s.incidents[0];
  f.id = 7;
  f.mono_ns = 986000000000;
  f.wall_ms = 1772373907000;
  f.epoch = 3;
  f.seq = 99;
  f.kind = 2;
  f.pre = 1;
  f.post = 1;
  f.frames = 64;
  f.set_stream("rx");
  f.set_summary("gap 2.1 ms");
  f.add_pre_sample({-1000, 500, 64, 98, 1, 0});
  f.add_post_sample({1000, -20, 0, 100, 3, 0});
  kel::driver::TelemetrySnapshot::set_text(s.platform, "linux");
  kel::driver::TelemetrySnapshot::set_text(s.build_stamp, "0.1.0+test");
  // The quotes and the control byte 0x01 must be escaped; written raw, either would make the
  // document invalid JSON.
  kel::driver::TelemetrySnapshot::set_text(s.device_name, "Kelvane \"Stagebox\"\x01");
  kel::driver::TelemetrySnapshot::set_text(s.stagebox_ip, "10.77.0.2");
  kel::driver::TelemetrySnapshot::set_text(s.card_name, "UltraLiteMk3");
  kel::driver::TelemetrySnapshot::set_text(s.latency_mode, "low");
  kel::driver::TelemetrySnapshot::set_text(s.log_path, "/tmp/KelvaneAudio.log");
  return s;
}

std::string golden_path(const char* name) { return std::string(KEL_SOURCE_DIR) + "/tests/observation/golden/" + name; }

// Compares the text with its golden file. If KEL_UPDATE_GOLDEN is set, to whatever value, the file
// is rewritten first and the comparison then reads back the same text, so a changed golden file
// has to be judged by its diff. The JSON check still applies to the new text.
void expect_golden(const char* name, const std::string& text) {
  if (std::getenv("KEL_UPDATE_GOLDEN")) kel::test::write_file(golden_path(name), text);
  EXPECT_EQ(text, kel::test::read_file(golden_path(name))) << name;
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;
}

TEST(DriverTelemetryDocument, FixturePageMatchesItsGoldenFile) {
  UtcZone utc;
  const kel::driver::TelemetrySnapshot s = fixture_snapshot();
  expect_golden("driver_telemetry_snapshot.json",
                kel::driver::write_driver_telemetry_json(&s, 42, "{\"tx_packets\":1}", "/tmp/page.shm",
                                                         fixed_document_inputs()));
}

// An empty legacy text and a path that does not exist leave nothing to report, which selects the
// form for no session.
TEST(DriverTelemetryDocument, NoSessionFormMatchesItsGoldenFile) {
  UtcZone utc;
  expect_golden("driver_telemetry_no_session.json",
                kel::driver::driver_telemetry_snapshot_json("", "/nonexistent-kel-folder/page.shm", fixed_document_inputs()));
}

TEST(DriverTelemetryDocument, LegacyTextTable) {
  UtcZone utc;
  kel::test::TempDir dir;
  const std::string missing = dir.file("missing.shm");
  const auto in = fixed_document_inputs();
  // Strict JSON stands in for the whole document when there is no page.
  EXPECT_EQ(kel::driver::driver_telemetry_snapshot_json("{\"a\":1}", missing, in), "{\"a\":1}");
  // A reply cut short is carried as a string so the document still parses.
  const std::string cut = kel::driver::driver_telemetry_snapshot_json("{\"a\":1,\"b\"", missing, in);
  ASSERT_TRUE(nlohmann::json::accept(cut)) << cut;
  EXPECT_EQ(nlohmann::json::parse(cut)["legacy_ipc_5105"], "{\"a\":1,\"b\"");
  const kel::driver::TelemetrySnapshot s = fixture_snapshot();
  const std::string doc = kel::driver::write_driver_telemetry_json(&s, 1, "", "/p", in);
  // The pattern runs to the closing brace, so it pins three things: an empty legacy text becomes
  // null, the member is the last one, and the text ends with a newline.
  EXPECT_NE(doc.find("  \"legacy_ipc_5105\": null\n}\n"), std::string::npos);
}

// A null snapshot means that there is no copy. The legacy text then becomes the whole document if
// it parses as strict JSON; otherwise it is carried as a string, or as null when empty, inside an
// object with shm_available false.
TEST(DriverTelemetryDocument, WithoutACopyTheLegacyTextStandsInOnlyWhenStrictJson) {
  UtcZone utc;
  const auto in = fixed_document_inputs();
  struct Case {
    std::string legacy;
    bool stands_in;  // the document is the legacy text itself
  };
  // The array "[]" shows that strict JSON need not be an object. The last text is built with its
  // length, 7 + 1 + 4 = 12 bytes, because a plain literal would end at the zero byte and pass as
  // valid.
  const Case cases[] = {
      {.legacy = "{\"a\":1}", .stands_in = true},
      {.legacy = "[]", .stands_in = true},
      {.legacy = "", .stands_in = false},
      {.legacy = "{\"a\":1,\"b\"", .stands_in = false},
      {.legacy = std::string("{\"a\":1}\0junk", 12), .stands_in = false},
  };
  for (const Case& c : cases) {
    const std::string doc = kel::driver::driver_telemetry_document(nullptr, 0, c.legacy, "/p", in);
    if (c.stands_in) {
      EXPECT_EQ(doc, c.legacy);
      continue;
    }
    // The zero byte may appear only in escaped form; the parsed member below must still equal all
    // 12 bytes.
    EXPECT_EQ(doc.find('\0'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    ASSERT_TRUE(j.is_object()) << doc;
    EXPECT_EQ(j["shm_available"], false);
    if (c.legacy.empty())
      EXPECT_TRUE(j["legacy_ipc_5105"].is_null());
    else
      EXPECT_EQ(j["legacy_ipc_5105"], c.legacy);
  }
  // With a copy, the snapshot's document, whatever the legacy text.
  const kel::driver::TelemetrySnapshot s = fixture_snapshot();
  const std::string doc = kel::driver::driver_telemetry_document(&s, 7, "{\"a\":1}", "/p", in);
  EXPECT_EQ(doc, kel::driver::write_driver_telemetry_json(&s, 7, "{\"a\":1}", "/p", in));
}

// Sets counts above what the document lists: 20 incidents give 16 entries, and 12 samples before
// an incident give 8. The counts come with the snapshot, so the writer has to limit them itself.
TEST(DriverTelemetryDocument, PageReadFromDiskAndIncidentCaps) {
  UtcZone utc;
  kel::test::TempDir dir;
  kel::driver::TelemetrySnapshot s = fixture_snapshot();
  // With no I/O active the snapshot is reported as kept from the last session. The return state 3
  // set next has no name of its own and reads "unknown".
  s.io_active = 0;
  s.return_state = 3;
  s.incidents_stored = 20;
  for (auto& f : s.incidents) {
    f.pre_count = 12;
    f.post_count = 0;
  }
  const std::string doc = kel::driver::write_driver_telemetry_json(&s, 2, "", "/p", fixed_document_inputs());
  const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << doc;
  EXPECT_EQ(j["snapshot_state"], "last_session_retained");
  EXPECT_EQ(j["io_active"], false);
  EXPECT_EQ(j["return_state"], "unknown");
  ASSERT_EQ(j["incidents"].size(), 16u);
  EXPECT_EQ(j["incidents"][0]["pre_samples"].size(), 8u);
  EXPECT_EQ(j["incidents"][0]["post_samples"].size(), 0u);
  EXPECT_TRUE(j["ring_level_frames"].is_null());
  EXPECT_EQ(j["host_os_audit"]["box"], "10.77.0.2");
}

// Numbers keep six significant digits, so 1234567 becomes 1.23457e+06, and values that are not
// finite become null.
TEST(DriverTelemetryDocument, NumberAndTimeForms) {
  EXPECT_EQ(kel::driver::format_json_number(0), "0");
  EXPECT_EQ(kel::driver::format_json_number(2.5), "2.5");
  EXPECT_EQ(kel::driver::format_json_number(1234567), "1.23457e+06");
  EXPECT_EQ(kel::driver::format_json_number(0.00001), "1e-05");
  EXPECT_EQ(kel::driver::format_json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(kel::driver::format_json_number(std::nan("")), "null");
  UtcZone utc;
  // 1772373909042 splits into 1772373909 s and 42 ms, and the milliseconds are padded to three
  // digits. Zero and negative times give an empty text, not a date in 1970.
  EXPECT_EQ(kel::driver::iso_local_time_ms(1772373909042), "2026-03-01T14:05:09.042+0000");
  EXPECT_EQ(kel::driver::iso_local_time_ms(0), "");
  EXPECT_EQ(kel::driver::iso_local_time_ms(-5), "");
  std::ostringstream out;
  // A null pointer is allowed with a count of 0 and still gives a valid empty array.
  kel::driver::write_incident_samples_json(out, nullptr, 0);
  EXPECT_EQ(out.str(), "[]");
}

}  // namespace
