/*
 * Checks two text predicates, looks_like_json and is_strict_json, then the quoting helper, then
 * the member readers, which mostly run on documents built by parse_json_object_or_empty. The
 * member tests pass a default that differs from the stored value, so a returned default can be
 * told apart from a converted one. Nothing is shared between the tests, so they can run in any
 * order.
 */
#include "observation/json_readers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace {

using namespace kel::driver;

// A bare scalar such as 42 is refused here although it is a complete JSON value; is_strict_json
// accepts it.
TEST(LooksLikeJson, AcceptsOnlyWholeObjectsAndArrays) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool want;
  };
  // Rows with a NUL need the sv suffix. A plain literal turned into a string_view ends at the
  // first NUL, so the garbage row would shrink to a valid object and test nothing.
  const Case cases[] = {
      {" \n{\"a\": 1}\r\n\t", true},
      {"[1, 2]", true},
      {"{}\n", true},
      {"", false},
      {" \n\t", false},
      {"\"ok\"", false},
      {"42", false},
      {"{\"a\": 1", false},
      {"{\"a\": 1} {\"b\": 2}", false},
      {"{\"a\": 1}]", false},
      {"{/* c */}", false},
      {"<html>{}</html>", false},
      {"{\"a\": tru}", false},
      // A NUL would end the parser's text: what follows it is never read.
      {"{\"a\": 1}\0garbage}"sv, false},
      {"[1]\0]"sv, false},
      {"{\"a\": \"x\0y\"}"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_json(c.text), c.want) << c.text;
    // Text with a NUL must fail the strict check too, even where the part before the NUL is
    // complete JSON.
    if (c.text.find('\0') != std::string_view::npos) {
      EXPECT_FALSE(is_strict_json(c.text)) << c.text;
    }
  }
}

TEST(IsStrictJson, TakesOneWholeValueAndNoNulByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {.text = "{\"a\":1}"sv, .want = true},
      {.text = "42"sv, .want = true},
      {.text = " [1, \"x\"] "sv, .want = true},
      {.text = ""sv, .want = false},
      {.text = "{\"a\":1,\"b\""sv, .want = false},
      {.text = "{} {}"sv, .want = false},
      {.text = "{/* c */}"sv, .want = false},
      // The parser would stop at the NUL and pass the text whole, junk after it included.
      {.text = "{\"a\":1}\0junk"sv, .want = false},
      {.text = "2222\0\0"sv, .want = false},
      {.text = "\"a\0b\""sv, .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_strict_json(c.text), c.want) << c.text;
}

TEST(JsonQuote, EscapesQuoteTabAndControlBytes) {
  EXPECT_EQ(json_quote(std::string("a\t\"b\x01") + "é"), "\"a\\t\\\"b\\u0001é\"");
}

TEST(JsonMemberReaders, GiveDefaultsForAbsentAndWrongTypes) {
  const nlohmann::json doc = parse_json_object_or_empty(
      R"({"neg": -3, "frac": 3.7, "text": "3", "big": 18446744073709551615, "pos": 5, "flag": true,
          "list": ["x", "", 5, "y"], "obj": {"a": 1}})");
  // A negative number is held at 0; it neither wraps to a huge unsigned value nor falls back to 9.
  EXPECT_EQ(json_member_uint_or(doc, "neg", 9), 0u);
  EXPECT_EQ(json_member_uint_or(doc, "frac", 9), 9u);
  EXPECT_EQ(json_member_uint_or(doc, "text", 9), 9u);
  EXPECT_EQ(json_member_uint_or(doc, "flag", 9), 9u);
  // This is 2^64 - 1, which does not fit a signed 64-bit integer, so a reader going through
  // int64_t would lose it.
  EXPECT_EQ(json_member_uint_or(doc, "big", 9), UINT64_MAX);
  EXPECT_EQ(json_member_uint_or(doc, "missing", 9), 9u);
  EXPECT_EQ(json_member_int_or(doc, "neg", 1), -3);
  EXPECT_EQ(json_member_int_or(doc, "frac", 1), 1);
  EXPECT_EQ(json_member_bool_or(doc, "flag", false), true);
  EXPECT_EQ(json_member_bool_or(doc, "pos", false), false);
  EXPECT_EQ(json_member_string_or(doc, "text", "d"), "3");
  EXPECT_EQ(json_member_string_or(doc, "pos", "d"), "d");
  // The empty string and the number 5 are dropped, and the remaining texts keep their order.
  EXPECT_EQ(json_member_string_list(doc, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(json_member_string_list(doc, "obj").empty());
  // Counters read "with default": a string or object keeps the default, a negative gives 0, a
  // fraction is truncated, a boolean counts 0 or 1, a huge fraction holds at the top of the range.
  const nlohmann::json counters = parse_json_object_or_empty(R"({"s": "7", "o": {}, "n": null, "neg": -4,
      "f": 7.9, "t": true, "huge": 1e30, "nf": -2.5})");
  EXPECT_EQ(json_member_counter_or(counters, "s", 3), 3u);
  EXPECT_EQ(json_member_counter_or(counters, "o", 3), 3u);
  // A null member is treated like a string or an object here: the default 3 stays.
  EXPECT_EQ(json_member_counter_or(counters, "n", 3), 3u);
  EXPECT_EQ(json_member_counter_or(counters, "neg", 3), 0u);
  EXPECT_EQ(json_member_counter_or(counters, "f", 3), 7u);
  EXPECT_EQ(json_member_counter_or(counters, "t", 3), 1u);
  // 1e30 is far above 2^64, about 1.8e19. Casting such a double to an integer is undefined in C++,
  // so the limit has to apply before the conversion.
  EXPECT_EQ(json_member_counter_or(counters, "huge", 3), UINT64_MAX);
  EXPECT_EQ(json_member_counter_or(counters, "nf", 3), 0u);
}

TEST(JsonMemberReaders, NonObjectsParseToEmptyObject) {
  // The last text starts with a valid object, but the trailing x voids the whole document, so no
  // member of it survives.
  for (const char* text : {"", "[1]", "\"x\"", "{bad", "{\"a\":1} x"}) {
    const nlohmann::json v = parse_json_object_or_empty(text);
    EXPECT_TRUE(v.is_object() && v.empty()) << text;
  }
  // The readers accept a value that is not an object and answer with the default.
  EXPECT_EQ(json_member_uint_or(nlohmann::json::array(), "a", 4), 4u);
}

}  // namespace
