/*
 * Checks two text steps meant to be run in order: repair of ill-formed UTF-8, then escaping for a
 * JSON string. The escaper changes only quotes, backslashes and bytes below 0x20 and copies bytes
 * from 0x80 up as they are, ill-formed or not, so text of uncertain encoding has to be repaired
 * first. The last test runs both steps on each byte value and lets a JSON parser judge the result.
 */
#include "common/text/json_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/text/utf8_repair.h"

namespace {

using kel::driver::json_escape;
using kel::driver::repair_utf8;

struct TextCase {
  std::string in;
  std::string out;
};

// The explicit length keeps zero bytes, at which a string built from the bare literal would stop.
std::string bytes(const char* b, size_t n) { return std::string(b, n); }

TEST(JsonEscape, EscapesQuoteBackslashAndControlBytes) {
  const TextCase cases[] = {
      {"", ""},
      {"plain 10.0.0.1", "plain 10.0.0.1"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x0b", "\\u000b"},
      {bytes("a\0b", 3), "a\\u0000b"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
      {"\x80\xff", "\x80\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(Utf8Repair, KeepsWellFormedTextAndReplacesEachIllFormedPart) {
  // The UTF-8 form of U+FFFD. A sequence that is merely cut short is one part, so e2 82 gives one
  // replacement; in e0 80 af the second byte can't follow the first, so each of the three bytes
  // gets its own.
  const std::string r = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"", ""},
      {"Mixer \xd0\x9f\xd1\x83\xd0\xbb\xd1\x8c\xd1\x82", "Mixer \xd0\x9f\xd1\x83\xd0\xbb\xd1\x8c\xd1\x82"},
      {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"a\x80z", "a" + r + "z"},
      {"\xff", r},
      {"\xc0\xaf", r + r},                    // overlong
      {"\xe0\x80\xaf", r + r + r},            // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},            // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
      {"\xe2\x82", r},                        // cut short at the end
      {"\xe2\x82x", r + "x"},                 // cut short before ASCII
      {"\xf0\x9f\x8e", r},                    // four-byte form cut short
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(JsonEscape, EveryByteMakesAValidJsonStringAfterRepair) {
  for (int b = 0; b < 256; ++b) {
    const std::string raw(1, static_cast<char>(b));
    const std::string document = "\"" + json_escape(repair_utf8("x" + raw + "y")) + "\"";
    const auto json = nlohmann::json::parse(document, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "byte " << b;
    // A lone byte from 0x80 up has been replaced by the repair, so only the ASCII values can come
    // back unchanged.
    if (b < 0x80) {
      EXPECT_EQ(json.get<std::string>(), "x" + raw + "y") << "byte " << b;
    }
  }
}

}  // namespace
