/*
 * Pins the exact bytes of JSON string escaping and of the API error bodies. One table goes through
 * four escaping entry points, which must agree. The error builder takes a style that decides key
 * order, whether an empty detail is written, and how control bytes are spelled; the modules style
 * is also compared with the output of nlohmann::json.
 */
#include "common/text/json_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// Called without a style, the builder behaves like kPanelApiErrors: an empty detail is still
// written.
TEST(PanelErrorJson, CodeAsGivenDetailEscapedAndAlwaysPresent) {
  EXPECT_EQ(panel_error_json("not_found", "/api/panel/x\"y"),
            "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/x\\\"y\"}");
  EXPECT_EQ(panel_error_json("forbidden", ""), "{\"ok\":false,\"error\":\"forbidden\",\"detail\":\"\"}");
}

struct ErrorStyleCase {
  const char* name;
  ApiErrorStyle style;
  std::string detail;
  std::string body;
};

TEST(PanelErrorJson, EachApiKeepsItsWording) {
  const ErrorStyleCase cases[] = {
      {.name = "panel, empty detail",
       .style = kPanelApiErrors,
       .detail = "",
       .body = "{\"ok\":false,\"error\":\"busy\",\"detail\":\"\"}"},
      {.name = "flash, empty detail",
       .style = kFlashApiErrors,
       .detail = "",
       .body = "{\"ok\":false,\"error\":\"busy\"}"},
      {.name = "flash, tab and line feed",
       .style = kFlashApiErrors,
       .detail = "a\tb\n",
       .body = "{\"ok\":false,\"error\":\"busy\",\"detail\":\"a\\u0009b\\n\"}"},
      {.name = "modules, empty detail",
       .style = kModulesApiErrors,
       .detail = "",
       .body = "{\"error\":\"busy\",\"ok\":false}"},
      {.name = "modules, detail",
       .style = kModulesApiErrors,
       .detail = "идёт\tдругое\b",
       .body = "{\"detail\":\"идёт\\tдругое\\b\",\"error\":\"busy\",\"ok\":false}"},
  };
  for (const ErrorStyleCase& c : cases) EXPECT_EQ(panel_error_json("busy", c.detail, c.style), c.body) << c.name;
}

// The module routes wrote their error bodies with the JSON library; the one builder gives the
// same bytes, ill-formed UTF-8 and control bytes included.
TEST(PanelErrorJson, ModulesWordingMatchesTheJsonLibrary) {
  // The last entries are ill-formed in different ways: a lone 0xff, a stray continuation byte, a
  // cut-off sequence, an encoded surrogate and an overlong slash.
  const std::string details[] = {"",           "plain",        "q\"b\\",  std::string("\x00\x01\x1f\x7f", 4),
                                 "\b\f\n\r\t", "Отказ",        "\xff",    "a\x80z",
                                 "\xe2\x82",   "\xed\xa0\x80", "\xc0\xaf"};
  for (const std::string& detail : details) {
    // The library's default object sorts its keys, so the order written here does not matter.
    nlohmann::json body = {{"ok", false}, {"error", "bad_id"}};
    if (!detail.empty()) body["detail"] = detail;
    // The replace handler turns ill-formed bytes into U+FFFD; the library's default handler would
    // throw on them. Passing false for ensure_ascii leaves the Cyrillic text unescaped.
    EXPECT_EQ(panel_error_json("bad_id", detail, kModulesApiErrors),
              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << detail;
  }
}

}  // namespace
}  // namespace kel::driver
