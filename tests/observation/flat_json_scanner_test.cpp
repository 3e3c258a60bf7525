/*
 * Pins how single values are read out of JSON text by key, without parsing its structure. The raw
 * reader finds the quoted key, goes on to the next colon and cuts out the value; the string reader
 * also decodes escapes, and the number readers convert the leading part of the value or return a
 * default. Many cases fix results that a real JSON parser would not give, so a change to the
 * scanner can alter them without any error being reported. The last test reads a full reply with
 * nested members.
 */
#include "observation/flat_json_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

using kel::driver::json_scan_double;
using kel::driver::json_scan_i64;
using kel::driver::json_scan_raw;
using kel::driver::json_scan_string;
using kel::driver::json_scan_u64;

// After the colon blanks are skipped. A quoted value then runs to the next quote, and an unquoted
// one to the first comma or closing brace, with trailing blanks removed. An absent key, a missing
// colon and an unclosed quote all give an empty text, which looks the same as an empty quoted
// value.
TEST(FlatJsonScanner, RawValueTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    std::string want;
  };
  // The search does not tell keys from values. In {"msg":"x","y":2,"x":1} the key x first matches
  // the value of msg, and the next colon belongs to y, so the result is 2. Arrays and objects are
  // cut at the first comma or closing brace: [1,2,3] gives "[1".
  const Case cases[] = {
      {"number", R"({"a":12,"b":3})", "a", "12"},
      {"last member", R"({"a":12,"b":3})", "b", "3"},
      {"blanks after colon", "{\"a\": \t\r\n 7}", "a", "7"},
      {"quoted keeps inner spaces", R"({"s":"  two words  ","n":1})", "s", "  two words  "},
      {"unquoted loses trailing blanks", "{\"n\":42  \t ,\"m\":1}", "n", "42"},
      {"unquoted before brace loses blanks", "{\"n\":42   }", "n", "42"},
      {"unquoted at line end loses carriage return", "{\"n\":42 \r\n}", "n", "42"},
      {"unquoted to end of text", "{\"n\":42", "n", "42"},
      {"escaped quote cuts the value", R"({"s":"say \"hi\"","n":1})", "s", "say \\"},
      {"key first found as a string value", R"({"msg":"x","y":2,"x":1})", "x", "2"},
      {"colon found anywhere later", R"({"a" "b":3})", "a", "3"},
      {"no colon after the key", R"({"a"})", "a", ""},
      {"colon ends the text", R"({"a":)", "a", ""},
      {"blanks end the text", "{\"a\":  \n", "a", ""},
      {"quoted value without closing quote", R"({"a":"open)", "a", ""},
      {"absent key", R"({"a":1})", "b", ""},
      {"key needs its quotes", R"({ab:1,"b":2})", "b", "2"},
      {"object value cut before first brace", R"({"c":{"x":1},"d":2})", "c", R"({"x":1)"},
      {"object value cut at first comma", R"({"c":{"x":1,"y":2}})", "c", R"({"x":1)"},
      {"array value cut at first comma", R"({"l":[1,2,3]})", "l", "[1"},
      {"nested key reached", R"({"cluster":{"server_active":true,"active_master_id":"m-1","worker_count":2}})",
       "active_master_id", "m-1"},
      {"true", R"({"b":true})", "b", "true"},
      {"empty quoted", R"({"e":""})", "e", ""},
      {"empty key", R"({"":5})", "", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_scan_raw(c.text, c.key), c.want) << c.name;
}

// Unlike the raw reader, this one steps over escaped quotes and returns the decoded text. A bad
// escape or a missing closing quote gives an empty text, not the part read so far.
TEST(FlatJsonScanner, StringValueDecodesEscapesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The pair d83c dfb5 joins to 0x10000 + (0x3c << 10) + 0x3b5 = U+1F3B5, which is f0 9f 8e b5 in
  // UTF-8. Half a pair becomes U+FFFD, and the character after it is kept.
  const Case cases[] = {
      {"escaped quotes kept whole", R"({"s":"0.9.0 \"quoted\" build","n":1})", "0.9.0 \"quoted\" build"},
      {"backslash and slash", R"({"s":"a\\b\/c"})", "a\\b/c"},
      {"control escapes", R"({"s":"\b\f\n\r\t"})", "\b\f\n\r\t"},
      {"unicode escape to UTF-8", R"({"s":"\u00e9\u20AC"})", "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", R"({"s":"\ud83c\udfb5"})", "\xf0\x9f\x8e\xb5"},
      {"lone surrogate", R"({"s":"\ud83cx"})", "\xef\xbf\xbdx"},
      {"raw UTF-8 copied", "{\"s\":\"\xd0\xb1\"}", "\xd0\xb1"},
      {"unquoted as the raw scanner", "{\"s\":42 ,\"t\":1}", "42"},
      {"short unicode escape", R"({"s":"\u12"})", ""},
      {"unknown escape", R"({"s":"a\qb"})", ""},
      {"escape at the end", R"({"s":"a\)", ""},
      {"no closing quote", R"({"s":"open)", ""},
      {"absent", R"({"t":"x"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_scan_string(c.text, "s"), c.want) << c.name;
}

// The leading digits count and the rest is ignored, so 12abc gives 12 and 1.9 gives 1. A minus
// sign wraps around: -1 gives 2^64 - 1. One above the 64-bit range gives the default, as does text
// without digits. The default 77 equals no proper result in the table, so a fallback cannot pass
// for a value.
TEST(FlatJsonScanner, UnsignedTable) {
  struct Case {
    const char* raw;
    uint64_t want;
  };
  const Case cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"1.9", 1},
      {"-1", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 77},  // above the 64-bit range
      {"99999999999999999999", 77},
      {"true", 77},
      {"null", 77},
      {"\"\"", 77},
      {"\"15\"", 15},  // a quoted number reads as its text
      {"+8", 8},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{\"v\":") + c.raw + "}";
    EXPECT_EQ(json_scan_u64(text, "v", 77), c.want) << c.raw;
  }
  EXPECT_EQ(json_scan_u64("{\"v\":}", "v", 77), 77u);
  EXPECT_EQ(json_scan_u64("{}", "v", 5), 5u);
}

// Without a third argument the default is 0, so an absent key, false and an overflow cannot be
// told from a real 0. Both ends of the 64-bit range are still read exactly, and 7.9 is cut to 7,
// not rounded.
TEST(FlatJsonScanner, SignedTable) {
  EXPECT_EQ(json_scan_i64(R"({"v":-42})", "v"), -42);
  EXPECT_EQ(json_scan_i64(R"({"v":42})", "missing"), 0);
  EXPECT_EQ(json_scan_i64(R"({"v":9223372036854775807})", "v"), INT64_MAX);
  EXPECT_EQ(json_scan_i64(R"({"v":9223372036854775808})", "v"), 0);
  EXPECT_EQ(json_scan_i64(R"({"v":-9223372036854775808})", "v"), INT64_MIN);
  EXPECT_EQ(json_scan_i64(R"({"v":false})", "v"), 0);
  EXPECT_EQ(json_scan_i64(R"({"v":7.9})", "v"), 7);
}

// A written number that is too large gives the default, but the words nan and inf are accepted
// although JSON has neither. A caller that needs a finite number has to check for it.
TEST(FlatJsonScanner, DoubleTable) {
  EXPECT_DOUBLE_EQ(json_scan_double(R"({"v":1.25})", "v", -1.0), 1.25);
  EXPECT_DOUBLE_EQ(json_scan_double(R"({"v":-3e2,"w":1})", "v", -1.0), -300.0);
  EXPECT_DOUBLE_EQ(json_scan_double(R"({"v":"x"})", "v", -1.0), -1.0);
  EXPECT_DOUBLE_EQ(json_scan_double(R"({"v":null})", "v", -1.0), -1.0);
  EXPECT_DOUBLE_EQ(json_scan_double(R"({"v":1e999})", "v", -1.0), -1.0);  // out of range
  EXPECT_DOUBLE_EQ(json_scan_double(R"({})", "v", 2.5), 2.5);
  EXPECT_TRUE(std::isnan(json_scan_double(R"({"v":nan})", "v", 0.0)));
  EXPECT_TRUE(std::isinf(json_scan_double(R"({"v":inf})", "v", 0.0)));
}

// The members of "cluster" are found by their bare names because the search ignores nesting. This
// works only while no earlier part of the reply holds the same quoted name. The value 3 of
// worker_count ends at the first of the two closing braces.
TEST(FlatJsonScanner, ReadsTheDriverTelemetryReply) {
  const std::string reply =
      R"({"tx_packets":1200,"rx_packets":1198,"underruns":0,"overruns":1,"send_errors":0,"tx_peak":3,)"
      R"("push_peak":2,"channels":80,"frames_per_packet":64,"server_ip":"10.77.0.2","server_port":6130,)"
      R"("ptp_synced":false,"domain_rate_ppb":-12.5,"domain_rate_usable":true,"rate_raw_ppb":3.25,)"
      R"("rate_spread":0.5,"rate_jitter_ns":120,"rate_points":14,"ptp_drift_ms":0.002,)"
      R"("jitter_buffer_size":4,"timeline_steps":0,"cluster":{"server_active":true,)"
      R"("active_master_id":"node-7","worker_count":3}})";
  EXPECT_EQ(json_scan_u64(reply, "tx_packets", 0), 1200u);
  EXPECT_EQ(json_scan_raw(reply, "server_ip"), "10.77.0.2");
  EXPECT_EQ(json_scan_i64(reply, "server_port"), 6130);
  // Booleans are compared as raw text, since the number readers would return their default for
  // "false".
  EXPECT_EQ(json_scan_raw(reply, "ptp_synced"), "false");
  EXPECT_DOUBLE_EQ(json_scan_double(reply, "domain_rate_ppb", 0), -12.5);
  EXPECT_EQ(json_scan_raw(reply, "active_master_id"), "node-7");
  EXPECT_EQ(json_scan_u64(reply, "worker_count", 0), 3u);
}

}  // namespace
