/*
 * Feeds raw HTTP request text to the parser and compares each part of the resulting PanelRequest.
 * The first test runs a table of whole requests, good and malformed, and stops at the return value
 * for the malformed ones. The second parses one request and checks lookups by name on the result.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panel/app/request_target.h"
#include "panel/sources/panel_request.h"

namespace kel::driver {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::map<std::string, std::string>;

TEST(PanelRequestParse, SplitsARequestIntoItsPartsOnce) {
  struct Case {
    std::string text;
    bool ok = false;
    std::string method{};
    std::string path{};
    Query query{};
    Headers headers{};
    std::string body{};
  };
  // In the second row %41 decodes to A and + to a space, the blanks and tabs around v are trimmed,
  // the line without a colon is dropped, and Origin: is kept with an empty value. A header block
  // cut off before its blank line still parses, but a target without a leading slash or a missing
  // version does not.
  const Case cases[] = {
      {.text = "POST /api/panel/modules/config?id=org.x&target=mixer HTTP/1.1\r\nHost: localhost:6001\r\n"
               "Content-Length: 7\r\n\r\n{\"a\":1}",
       .ok = true, .method = "POST", .path = "/api/panel/modules/config",
       .query = {{"id", "org.x"}, {"target", "mixer"}},
       .headers = {{"Host", "localhost:6001"}, {"Content-Length", "7"}}, .body = "{\"a\":1}"},
      {.text = "GET /a?x=%41+b HTTP/1.1\r\nX-A: \t v \t\r\nno colon here\r\nOrigin:\r\n\r\n", .ok = true,
       .method = "GET", .path = "/a", .query = {{"x", "A b"}}, .headers = {{"X-A", "v"}, {"Origin", ""}}},
      // What follows the blank line is body, even when it looks like a header field.
      {.text = "GET / HTTP/1.1\r\n\r\n\r\nOrigin: http://evil.example", .ok = true, .method = "GET", .path = "/",
       .body = "\r\nOrigin: http://evil.example"},
      {.text = "GET /x HTTP/1.1\r\nHost: a", .ok = true, .method = "GET", .path = "/x", .headers = {{"Host", "a"}}},
      {.text = "PUT /x HTTP/1.1\r\n\r\n", .ok = true, .method = "PUT", .path = "/x"},
      {.text = "GET nopath HTTP/1.1\r\n\r\n", .ok = false},
      {.text = "GET /nospace\r\n\r\n", .ok = false},
  };
  for (const Case& c : cases) {
    PanelRequest r;
    ASSERT_EQ(parse_panel_request(c.text, &r), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.method, c.method) << c.text;
    EXPECT_EQ(r.path, c.path) << c.text;
    EXPECT_EQ(r.query, c.query) << c.text;
    EXPECT_EQ(r.headers, c.headers) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
    // The request keeps the complete input next to the split parts, undecoded.
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(PanelRequestParse, HeaderAndParamLookups) {
  PanelRequest r;
  ASSERT_TRUE(parse_panel_request(
      "POST /x?ip=10.77.0.2 HTTP/1.1\r\nhOsT: one\r\nHost: two\r\nORIGIN: http://localhost:6001\r\n\r\n", &r));
  EXPECT_EQ(r.header("host"), "one");  // the first field of a name
  EXPECT_EQ(r.header("Origin"), "http://localhost:6001");
  // A missing header and a missing parameter both read as empty text, so a lookup can't tell them
  // from one sent empty.
  EXPECT_EQ(r.header("Referer"), "");
  EXPECT_EQ(r.param("ip"), "10.77.0.2");
  EXPECT_EQ(r.param("mode"), "");
  EXPECT_TRUE(r.is_post());
}

}  // namespace
}  // namespace kel::driver
