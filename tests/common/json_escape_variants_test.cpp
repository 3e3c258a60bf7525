#include <gtest/gtest.h>

#include <string>

#include "common/text/json_escape.h"

namespace kel::driver {
namespace {

struct VariantCase {
  JsonControlEscapes controls;
  std::string escaped;  // of the bytes \b \t \n \f \r \x01 " \ é
};

// Each variant writes some control bytes as two characters and the rest as \u00xx; quote and
// backslash are always escaped, other bytes copied.
TEST(JsonEscapeVariants, EachVariantShortensItsOwnControlBytes) {
  const std::string text = "\b\t\n\f\r\x01\"\\\xc3\xa9";
  const VariantCase cases[] = {
      {.controls = JsonControlEscapes::kAll, .escaped = "\\b\\t\\n\\f\\r\\u0001\\\"\\\\\xc3\xa9"},
      {.controls = JsonControlEscapes::kLineAndTab, .escaped = "\\u0008\\t\\n\\u000c\\r\\u0001\\\"\\\\\xc3\xa9"},
      {.controls = JsonControlEscapes::kLineFeed, .escaped = "\\u0008\\u0009\\n\\u000c\\u000d\\u0001\\\"\\\\\xc3\xa9"},
  };
  for (const VariantCase& c : cases) {
    EXPECT_EQ(json_escape(text, c.controls), c.escaped) << int(c.controls);
    std::string appended = "[";
    append_json_escaped(appended, text, c.controls);
    EXPECT_EQ(appended, "[" + c.escaped) << int(c.controls);
  }
}

TEST(JsonEscapeVariants, PanelHelpersUseTheLineAndTabVariant) {
  const std::string text = "\b\t\"";
  EXPECT_EQ(escape_json(text), json_escape(text, JsonControlEscapes::kLineAndTab));
  EXPECT_EQ(json_quote(text), "\"" + json_escape(text, JsonControlEscapes::kLineAndTab) + "\"");
}

}  // namespace
}  // namespace kel::driver
