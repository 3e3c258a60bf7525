/*
 * Checks the JSON text that driver_telemetry_json() builds from a DriverTelemetry, and the number
 * formatting of format_json_float(). One helper fills a record with distinct values; the tests
 * compare the reply as text or parse it back with nlohmann::json, so both the exact bytes and the
 * validity of the JSON are covered. Other tests feed what could break a reply: non-finite numbers,
 * control characters, ill-formed UTF-8 and a locale with a decimal comma. The locale test changes
 * process-wide state and puts it back before it checks its results.
 */
#include "driver/bridge/driver_telemetry_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver/bridge/driver_telemetry.h"

namespace {

using kel::driver::driver_telemetry_json;
using kel::driver::DriverTelemetry;
using kel::driver::format_json_float;

// The integers differ from one another so that two swapped members show up in the text, and the
// doubles are picked to reach both fixed and exponent notation.
DriverTelemetry busy_bridge() {
  DriverTelemetry t;
  // The largest uint64_t. A detour through double would round it to 18446744073709551616, so this
  // value shows that the counter is written as an integer.
  t.tx_packets = 18446744073709551615ull;
  t.rx_packets = 123456;
  t.underruns = 3;
  t.overruns = 4;
  t.send_errors = 5;
  t.tx_peak = 0.5f;
  t.push_peak = 0.25f;
  t.channels = 256;
  t.frames_per_packet = 64;
  t.server_ip = "192.168.1.20";
  t.server_port = 6130;
  t.ptp_synced = true;
  t.domain_rate_ppb = 12.345678;
  t.domain_rate_usable = true;
  t.rate_raw_ppb = -1500000.0;
  t.rate_spread = 0.0001;
  t.rate_jitter_ns = 1234567.0;
  t.rate_points = 77;
  t.ptp_drift_ms = 0.001234;
  t.jitter_buffer_size = 512;
  t.timeline_steps = 9;
  t.foreign_datagrams = 10;
  t.stray_datagrams = 11;
  t.non_finite_samples = 12;
  t.limited_samples = 13;
  t.cluster.server_active = true;
  t.cluster.active_master_id = "Mixer-A";
  t.cluster.worker_count = 2;
  return t;
}

TEST(DriverTelemetryJson, WritesEveryMemberInOrderWithoutWhiteSpace) {
  // Floating-point members carry at most six significant digits: 12.345678 becomes 12.3457 and
  // 1234567.0 becomes 1.23457e+06, while 0.001234 needs only four digits and is written in full.
  EXPECT_EQ(driver_telemetry_json(busy_bridge()),
            "{\"tx_packets\":18446744073709551615,\"rx_packets\":123456,\"underruns\":3,\"overruns\":4,"
            "\"send_errors\":5,\"tx_peak\":0.5,\"push_peak\":0.25,\"channels\":256,\"frames_per_packet\":64,"
            "\"server_ip\":\"192.168.1.20\",\"server_port\":6130,\"ptp_synced\":true,\"domain_rate_ppb\":12.3457,"
            "\"domain_rate_usable\":true,\"rate_raw_ppb\":-1.5e+06,\"rate_spread\":0.0001,"
            "\"rate_jitter_ns\":1.23457e+06,\"rate_points\":77,\"ptp_drift_ms\":0.001234,\"jitter_buffer_size\":512,"
            "\"timeline_steps\":9,\"foreign_datagrams\":10,\"stray_datagrams\":11,\"non_finite_samples\":12,"
            "\"limited_samples\":13,\"cluster\":{\"server_active\":true,\"active_master_id\":\"Mixer-A\","
            "\"worker_count\":2}}");
}

TEST(DriverTelemetryJson, KeysParseInTheDocumentedOrder) {
  // ordered_json keeps the keys in the order of the text; plain nlohmann::json sorts them and
  // would hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(driver_telemetry_json(busy_bridge()));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {
      "tx_packets",   "rx_packets",        "underruns",      "overruns",       "send_errors",        "tx_peak",
      "push_peak",    "channels",          "frames_per_packet", "server_ip",   "server_port",        "ptp_synced",
      "domain_rate_ppb", "domain_rate_usable", "rate_raw_ppb", "rate_spread",  "rate_jitter_ns",     "rate_points",
      "ptp_drift_ms", "jitter_buffer_size", "timeline_steps", "foreign_datagrams", "stray_datagrams",
      "non_finite_samples", "limited_samples", "cluster"};
  EXPECT_EQ(keys, expected);
  std::vector<std::string> cluster_keys;
  for (const auto& item : json["cluster"].items()) cluster_keys.push_back(item.key());
  EXPECT_EQ(cluster_keys, (std::vector<std::string>{"server_active", "active_master_id", "worker_count"}));
  EXPECT_EQ(json["tx_packets"].get<uint64_t>(), 18446744073709551615ull);
}

TEST(FormatJsonFloat, PrintsLikeADefaultStream) {
  // The list probes the edges of six-digit formatting: 123456.0 stays fixed but 1234567.0 gets an
  // exponent, 0.0001 is still fixed but 1e-5 becomes 1e-05, and 999999.5 rounds up to 1e+06.
  const double values[] = {0.0,   0.5,      12.345678, 1500000.0, -1500000.0, 1e-5,  123456.0, 1234567.0,
                           0.0001, 0.00001234, 1e100,   -0.25,     3.0f / 7.0f, 1e-300, 999999.5, 100.0};
  for (const double v : values) {
    std::ostringstream stream;
    // A new stream takes the global locale, so the reference text is pinned to the classic one.
    stream.imbue(std::locale::classic());
    stream << v;
    EXPECT_EQ(format_json_float(v), stream.str()) << v;
  }
  EXPECT_EQ(format_json_float(0.0), "0");
  EXPECT_EQ(format_json_float(0.5), "0.5");
  EXPECT_EQ(format_json_float(12.345678), "12.3457");
  EXPECT_EQ(format_json_float(1500000.0), "1.5e+06");
}

TEST(FormatJsonFloat, NonFiniteValuesBecomeNull) {
  // JSON has no literal for NaN or infinity; null keeps the member present and the text parseable.
  EXPECT_EQ(format_json_float(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_json_float(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_json_float(-std::numeric_limits<double>::infinity()), "null");
}

TEST(DriverTelemetryJson, NonFiniteMembersStayValidJson) {
  DriverTelemetry t = busy_bridge();
  t.tx_peak = std::numeric_limits<float>::infinity();
  t.push_peak = std::numeric_limits<float>::quiet_NaN();
  t.domain_rate_ppb = std::numeric_limits<double>::quiet_NaN();
  t.rate_raw_ppb = -std::numeric_limits<double>::infinity();
  t.rate_spread = std::numeric_limits<double>::infinity();
  t.rate_jitter_ns = std::numeric_limits<double>::quiet_NaN();
  t.ptp_drift_ms = std::numeric_limits<double>::infinity();
  const std::string reply = driver_telemetry_json(t);
  EXPECT_NE(reply.find("\"tx_peak\":null,\"push_peak\":null,"), std::string::npos) << reply;
  // The false argument turns a parse error into a discarded value instead of an exception, so the
  // assertion below can print the reply that failed.
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << reply;
  for (const char* key : {"tx_peak", "push_peak", "domain_rate_ppb", "rate_raw_ppb", "rate_spread", "rate_jitter_ns",
                          "ptp_drift_ms"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  EXPECT_EQ(json["rate_points"].get<int>(), 77);
}

TEST(DriverTelemetryJson, StringsAreEscapedAndUtf8PassesUnchanged) {
  DriverTelemetry t;
  t.server_ip = "1.2.3.4\"\\\x01";
  // The bytes c3 a9 form one UTF-8 character and must pass as they are. Newline, quote and tab
  // have short escapes; the control byte 0x1f has none and takes the four-digit hexadecimal form.
  t.cluster.active_master_id = "Mix\xc3\xa9r\n\"A\"\t\x1f";
  const std::string reply = driver_telemetry_json(t);
  EXPECT_NE(reply.find("\"server_ip\":\"1.2.3.4\\\"\\\\\\u0001\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"active_master_id\":\"Mix\xc3\xa9r\\n\\\"A\\\"\\t\\u001f\""), std::string::npos) << reply;
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["server_ip"].get<std::string>(), t.server_ip);
  EXPECT_EQ(json["cluster"]["active_master_id"].get<std::string>(), t.cluster.active_master_id);
}

TEST(DriverTelemetryJson, IllFormedUtf8InAPeerNameIsReplacedSoTheReplyParses) {
  DriverTelemetry t;
  t.cluster.active_master_id = std::string("Mixer\xff\xc3", 7);  // a stray byte and a name cut inside a character
  const std::string reply = driver_telemetry_json(t);
  // Each of the two bad bytes comes back as its own U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_NE(reply.find("\"active_master_id\":\"Mixer\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << reply;
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  EXPECT_FALSE(json.is_discarded());
}

// Decimal comma and digit grouping, as a German or Russian process locale would have it.
struct CommaNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(DriverTelemetryJson, NumbersIgnoreTheProcessLocale) {
  // The locale owns the new facet and deletes it with its last copy. A locale combined this way
  // has no name, so installing it cannot be relied on to change the C locale, which is set
  // separately below.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
  std::string c_locale_before;
  // The returned pointer may be invalidated by the next setlocale() call, so the name is copied
  // first.
  if (const char* current = std::setlocale(LC_NUMERIC, nullptr)) c_locale_before = current;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8"}) {
    // An unknown name returns null and changes nothing. On a machine with none of the four, the
    // test still covers the C++ locale.
    if (std::setlocale(LC_NUMERIC, name)) break;
  }
  DriverTelemetry t;
  t.tx_packets = 1234567;
  t.rate_raw_ppb = 1234.5;
  const std::string reply = driver_telemetry_json(t);
  const std::string formatted = format_json_float(0.5);
  // Both results are already stored, so the locales go back before the checks and later tests run
  // under the old ones.
  std::setlocale(LC_NUMERIC, c_locale_before.empty() ? "C" : c_locale_before.c_str());
  std::locale::global(previous);
  EXPECT_EQ(formatted, "0.5");
  EXPECT_NE(reply.find("\"tx_packets\":1234567,"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"rate_raw_ppb\":1234.5,"), std::string::npos) << reply;
}

}  // namespace
