#include "common/config/config_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kel::driver::escape_config_string;
using kel::driver::scan_config_int;
using kel::driver::scan_config_string;

struct IntCase {
  std::string text;
  const char* key;
  int expected;
};

TEST(ConfigScanner, NumbersAreDigitsAfterTheFirstQuotedKeyAndItsColon) {
  const IntCase cases[] = {
      {R"({"channel_count": 96})", "channel_count", 96},
      {R"({"channel_count": "128"})", "channel_count", 0},  // a string is not a number
      {R"({"channel_count":128})", "channel_count", 128},
      {"{\"jitter_depth\":\n\t 5}", "jitter_depth", 5},
      {R"({"mtu": 15000})", "mtu", 15000},
      {R"({"mtu": 1234567})", "mtu", 123456},  // stops once the value exceeds 100000
      {R"({"mtu": 100000})", "mtu", 100000},
      {R"({"mtu": 10000099})", "mtu", 1000009},  // the largest value the scan can give
      {R"({"mtu": 1000099})", "mtu", 100009},
      {R"({"jitter_depth": -3})", "jitter_depth", 0},  // a sign is not a digit
      {R"({"jitter_depth": 16.9})", "jitter_depth", 16},
      {R"({"mtu": 9000, "mtu": 1500})", "mtu", 9000},  // the first occurrence wins
      {R"({"server_ip": "mtu", "x": 9000})", "mtu", 9000},  // the quoted key inside a value counts
      {R"({"mtu" 9000})", "mtu", 0},                   // no colon
      {R"({"mtu":)", "mtu", 0},                        // no digits
      {R"({mtu: 9000})", "mtu", 0},                    // key not quoted
      {R"({"MTU": 9000})", "mtu", 0},
      {"", "mtu", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_config_int(c.text, c.key), c.expected) << c.text;
}

struct StringCase {
  std::string text;
  std::string expected;
};

TEST(ConfigScanner, StringsEndAtTheFirstUnescapedQuoteAndDecodeOnlyKnownEscapes) {
  const StringCase cases[] = {
      {R"({"stagebox_node": "Box A"})", "Box A"},
      {R"({"stagebox_node":"Box A"})", "Box A"},
      {R"({"stagebox_node": ""})", ""},
      {R"({"stagebox_node": null})", ""},
      {R"({"stagebox_node": 5})", ""},
      {R"({"stagebox_node": "open)", ""},  // no closing quote
      {R"({"stagebox_node": )", ""},
      {R"({"stagebox_node": "a\"b"})", "a\"b"},
      {R"({"stagebox_node": "a\\b"})", "a\\b"},
      {R"({"stagebox_node": "1\n2\t3\r4"})", "1\n2\t3\r4"},
      {R"({"stagebox_node": "\u0001\u001F\u0041\u0000"})", std::string("\x01\x1f" "A\0", 4)},
      // Escapes this reader does not know keep their backslash, as an older writer wrote it raw.
      {R"({"stagebox_node": "a\b\/c"})", "a\\b\\/c"},
      {R"({"stagebox_node": "\u00e9\u0100\u12"})", "\\u00e9\\u0100\\u12"},
      {R"({"stagebox_node": "trail\)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_config_string(c.text, "stagebox_node"), c.expected) << c.text;
}

TEST(ConfigScanner, EscapingWritesQuotesBackslashesAndControlBytesAsEscapes) {
  EXPECT_EQ(escape_config_string("plain", {}), "plain");
  EXPECT_EQ(escape_config_string("a\"b\\c", {}), "a\\\"b\\\\c");
  EXPECT_EQ(escape_config_string("\n\t\r", {}), "\\n\\t\\r");
  EXPECT_EQ(escape_config_string(std::string("\x01\x1f\0\x7f", 4), {}), std::string("\\u0001\\u001f\\u0000\x7f"));
  EXPECT_EQ(escape_config_string("B\xc3\xbchne", {}), "B\xc3\xbchne");  // UTF-8 passes through
}

TEST(ConfigScanner, EscapingNeverLeavesAKeysQuotedTextInsideAValue) {
  EXPECT_EQ(escape_config_string("mtu", {"mtu"}), "\\u006dtu");
  EXPECT_EQ(escape_config_string("x\"mtu", {"mtu"}), "x\\\"\\u006dtu");
  EXPECT_EQ(escape_config_string("xmtu", {"mtu"}), "xmtu");
  EXPECT_EQ(escape_config_string("mtu\"", {"mtu"}), "mtu\\\"");
}

}  // namespace
