#include "common/text/json_escapers.h"

#include <gtest/gtest.h>

#include <string>

#include "panel/sources/panel_error_json.h"

namespace kel::driver {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(JsonEscapers, EscapeTheFiveAndEveryOtherControlByteKeepUtf8) {
  const EscapeCase cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f", "\x7f"},
      {"Отказ — ok", "Отказ — ok"},
      {"\xff\x80", "\xff\x80"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(escape_json(c.in), c.out) << c.in;
    EXPECT_EQ(escape_json_with_controls(c.in.data(), c.in.size()), c.out) << c.in;
    EXPECT_EQ(json_quote(c.in), "\"" + c.out + "\"") << c.in;
    EXPECT_EQ(json_quote(c.in.data(), c.in.size()), "\"" + c.out + "\"") << c.in;
  }
}

TEST(JsonEscapers, NullRangeIsEmpty) {
  EXPECT_EQ(escape_json_with_controls(nullptr, 0), "");
  EXPECT_EQ(json_quote(nullptr, 0), "\"\"");
}

TEST(PanelErrorJson, CodeAsGivenDetailEscapedAndAlwaysPresent) {
  EXPECT_EQ(panel_error_json("not_found", "/api/panel/x\"y"),
            "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/x\\\"y\"}");
  EXPECT_EQ(panel_error_json("forbidden", ""), "{\"ok\":false,\"error\":\"forbidden\",\"detail\":\"\"}");
}

}  // namespace
}  // namespace kel::driver
