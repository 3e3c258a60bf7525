#include "common/text/quoted_key_value.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr size_t kNone = std::string_view::npos;

struct ValueStartCase {
  const char* text;
  const char* key;
  size_t start;
};

TEST(QuotedKeyValue, TheValueStartsAfterTheFirstQuotedKeyItsColonAndTheBlanks) {
  const ValueStartCase cases[] = {
      {R"({"a": 1})", "a", 6},
      {R"({"a":1})", "a", 5},
      {"{\"a\":\n\t\r 1}", "a", 9},
      {R"({"ab": 1, "a": 2})", "a", 15},  // a longer key is not the key
      {R"({"a" : "x"})", "a", 7},         // blanks before the colon are passed over
      {R"({"a": 1, "a": 2})", "a", 6},    // the first occurrence counts
      {R"(["a", {"b": 1}])", "a", 12},    // the first colon after the key, wherever it is
      {R"({"b": 1})", "a", kNone},
      {R"({"a" 1})", "a", kNone},   // no colon
      {R"({"a":)", "a", kNone},     // no value after the colon
      {"{\"a\":  \n", "a", kNone},  // only blanks after the colon
      {R"({a: 1})", "a", kNone},    // the key must be quoted
      {"", "a", kNone},
  };
  for (const ValueStartCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kel::text::quoted_key_value_start(c.text, c.key), c.start);
  }
}

TEST(QuotedKeyValue, OnlyTheBlanksGivenArePassedOver) {
  const std::string text = "{\"a\":\v\f7}";
  EXPECT_EQ(kel::text::quoted_key_value_start(text, "a"), 5u);
  EXPECT_EQ(kel::text::quoted_key_value_start(text, "a", " \t\n\r\v\f"), 7u);
}

}  // namespace
