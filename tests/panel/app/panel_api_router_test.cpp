/*
 * Checks how panel requests are matched to a route, refused or answered. Some tests send raw HTTP
 * text through handle_panel_api; others build a PanelRequest, look up its row and call
 * answer_panel_request, either with the real table or with a made-up one whose handlers count
 * their runs. The remaining tests cover row lookup, route locks, query decoding and the Host and
 * Origin check. Bodies are compared as exact strings, so the order of JSON keys is part of what is
 * pinned.
 */
#include "panel/app/panel_api_router.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "panel/app/own_page_check.h"
#include "panel/app/panel_query.h"

namespace kel::driver {
namespace {

// Must agree with the port that request() writes into its Host header, or the own-page check would
// answer 403 before the behaviour under test is reached.
constexpr uint16_t kPort = 6001;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each header in extra must end with its own CRLF, because the last CRLF added here is the blank
// line that closes the header block.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost:6001\r\n" + extra + "\r\n";
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. If
// the path is not taken, the caller goes on to compare the reply as it stands.
PanelReply route(const std::string& method, const std::string& path, const std::string& extra = "") {
  PanelReply response;
  EXPECT_TRUE(handle_panel_api(request(method, path, extra), kPort, MiniServerConfig{}, response)) << path;
  return response;
}

TEST(PanelApiRouter, RouteTable) {
  struct Case {
    std::string method;
    std::string path;
    uint32_t status;
    std::string body;  // empty: only the status is pinned
  };
  const std::string not_allowed = "{\"ok\":false,\"error\":\"method_not_allowed\",\"detail\":\"\"}";
  // Exact rows do not match longer paths: both state/ and statex are 404. Paths below flash/ and
  // modules/ get error bodies of a different shape: the flash 405 has no detail, and the modules
  // errors list their keys alphabetically.
  const Case cases[] = {
      {"GET", "/api/panel/set_mode", 405, not_allowed},
      {"GET", "/api/panel/fix_firewall", 405, not_allowed},
      {"GET", "/api/panel/measure_start", 405, not_allowed},
      {"GET", "/api/panel/reboot_box", 405, not_allowed},
      {"GET", "/api/panel/selftest_start", 405, not_allowed},
      {"PUT", "/api/panel/report", 405, not_allowed},
      {"GET", "/api/panel/state/", 404, "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/state/\"}"},
      {"GET", "/api/panel/statex", 404, "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/statex\"}"},
      {"POST", "/api/panel/nothing", 404, "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/nothing\"}"},
      {"GET", "/api/panel/flash/pick", 405, "{\"ok\":false,\"error\":\"method_not_allowed\"}"},
      {"POST", "/api/panel/flash/nothing", 404,
       "{\"ok\":false,\"error\":\"not_found\",\"detail\":\"/api/panel/flash/nothing\"}"},
      {"GET", "/api/panel/modules/list", 404,
       "{\"detail\":\"/api/panel/modules/list\",\"error\":\"not_found\",\"ok\":false}"},
      {"POST", "/api/panel/modules/install", 409,
       "{\"detail\":\"сначала выберите флешку с пакетами\",\"error\":\"no_scan\",\"ok\":false}"},
      {"GET", "/api/panel/measure_status", 200, ""},
      {"POST", "/api/panel/set_mode", 200, ""},
  };
  for (const Case& c : cases) {
    const PanelReply r = route(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST(PanelApiRouter, PostOfAReadOnlyRouteIsAnsweredLikeGet) {
  // The two calls run one after the other, so the comparison relies on the self-test status
  // staying the same between them.
  const PanelReply get = route("GET", "/api/panel/selftest_status");
  const PanelReply post = route("POST", "/api/panel/selftest_status");
  EXPECT_EQ(post.status, get.status);
  EXPECT_EQ(post.body, get.body);
}

TEST(PanelApiRouter, OnlyPanelPathsAreTaken) {
  // The odd starting values show that a false return leaves the reply untouched. "/api/panel"
  // lacks the final slash, and "/api/panelx/state" shares only the leading letters, so neither is
  // a panel path.
  PanelReply response{777, "untouched"};
  for (const std::string path : {"/api/status", "/api/panel", "/", "/api/panelx/state"})
    EXPECT_FALSE(handle_panel_api(request("GET", path), kPort, MiniServerConfig{}, response)) << path;
  EXPECT_EQ(response.status, 777u);
  EXPECT_EQ(response.body, "untouched");
}

TEST(PanelApiRouter, ForeignPageIsForbidden) {
  // The same POST without an Origin gets 200 in the route table test, and the port here is the
  // right one, so the foreign host name alone causes the refusal.
  const PanelReply r = route("POST", "/api/panel/set_mode", "Origin: http://evil.example:6001\r\n");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"forbidden\",\"detail\":\"\"}");
}

TEST(PanelApiRouter, SecondOverloadRoutesWithTheBuiltIns) {
  PanelReply response;
  bool bundle_called = false;
  // This overload takes a callable in place of the config. GET is the wrong method for set_box, so
  // the 405 must come before the callable is run.
  ASSERT_TRUE(handle_panel_api(request("GET", "/api/panel/set_box"), kPort,
                               [&](const std::vector<std::string>&) {
                                 bundle_called = true;
                                 return std::pair<bool, std::string>{true, "x"};
                               },
                               response));
  EXPECT_EQ(response.status, 405u);
  EXPECT_FALSE(bundle_called);
  // The bound port, not the 6001 of the application, is what the own-page check compares.
  PanelReply other_port;
  // Host and Origin both name 6001 while the bound port is 7000, so a check against a fixed 6001
  // would let this request through.
  ASSERT_TRUE(handle_panel_api(request("GET", "/api/panel/state", "Origin: http://localhost:6001\r\n"),
                               7000, nullptr, other_port));
  EXPECT_EQ(other_port.status, 403u);
}

// A request to a made-up table of rows, from the page (no Host or Origin) unless headers say else.
PanelReply answer_with(std::span<const PanelRoute> rows, const std::string& method, const std::string& path,
                       const Headers& headers = {}) {
  PanelRequest request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  // The row found points into rows, so the table must outlive this call.
  const PanelRoute* row = find_panel_route(path, rows);
  EXPECT_NE(row, nullptr) << path;
  // EXPECT_NE records the failure but does not stop, so this return keeps the null row from being
  // dereferenced.
  if (row == nullptr) return {};
  // The temporary config lives until the end of this full expression, which covers the run of the
  // handler.
  return answer_panel_request(*row, RouteContext{request, MiniServerConfig{}}, kPort);
}

// Kept at namespace scope because the handlers are plain functions in a constexpr table and cannot
// capture a test's local variable.
int g_handler_runs = 0;

PanelReply refuse_busy(const RouteContext&) {
  ++g_handler_runs;
  return panel_error_reply(409, "busy", "");
}

PanelReply answer_unavailable(const RouteContext&) {
  ++g_handler_runs;
  return {.status = 503, .body = "{}"};
}

// The rows differ in the ways that could affect a reply: an exact POST-only path, a path with the
// default methods, and a prefix with its own lane, serial group and error wording.
constexpr PanelRoute kMadeUpRows[] = {
    {.path = "/api/panel/act", .methods = RouteMethods::kPostOnly, .handler = refuse_busy},
    {.path = "/api/panel/look", .handler = answer_unavailable},
    {.path = "/api/panel/area/", .prefix = true, .methods = RouteMethods::kPostOnly, .handler = refuse_busy,
     .lane = RouteLane::kMayWaitOnPeer, .serial = RouteSerial::kFlash, .wording = &kFlashApiErrors},
};

TEST(PanelApiRouter, ARoutesOwnStatusReachesTheClientWhateverItsRow) {
  EXPECT_EQ(answer_with(kMadeUpRows, "POST", "/api/panel/act").status, 409);
  EXPECT_EQ(answer_with(kMadeUpRows, "POST", "/api/panel/act").body, "{\"ok\":false,\"error\":\"busy\",\"detail\":\"\"}");
  EXPECT_EQ(answer_with(kMadeUpRows, "GET", "/api/panel/look").status, 503);
  EXPECT_EQ(answer_with(kMadeUpRows, "POST", "/api/panel/area/x").status, 409);
}

TEST(PanelApiRouter, OriginAndMethodAreCheckedBeforeAnyHandlerRuns) {
  // The previous test runs the handlers four times, and the counter keeps that value when both
  // tests share a process.
  g_handler_runs = 0;
  const Headers foreign = {{"Origin", "http://evil.example:6001"}};
  const PanelReply forbidden = answer_with(kMadeUpRows, "POST", "/api/panel/act", foreign);
  EXPECT_EQ(forbidden.status, 403);
  // The server words its own refusal without a detail, for every path under /api/.
  EXPECT_EQ(forbidden.body, "{\"ok\":false,\"error\":\"forbidden\"}");
  // There is no Origin here, so a foreign Host is enough for a refusal, even for a GET.
  EXPECT_EQ(answer_with(kMadeUpRows, "GET", "/api/panel/look", {{"Host", "kel.example"}}).status, 403);
  // Without Host or Origin the request passes the own-page check and reaches the method check.
  const PanelReply not_allowed = answer_with(kMadeUpRows, "GET", "/api/panel/area/x");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.body, "{\"ok\":false,\"error\":\"method_not_allowed\"}");  // in the row's wording
  EXPECT_EQ(g_handler_runs, 0);
}

TEST(PanelApiRouter, ServerRefusesAForeignPageInItsOwnWordingOnEveryApiPath) {
  // The Origin differs from the page's own only in its port, 6002 against 6001. The paths mix
  // plain, flash and modules routes, whose own error wordings must not show in this refusal.
  for (const std::string path : {"/api/status", "/api/panel/set_mode", "/api/panel/flash/write",
                                 "/api/panel/modules/install", "/api/export_diagnostics"}) {
    const PanelReply r = answer_with(panel_routes(), "POST", path, {{"Origin", "http://localhost:6002"}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"forbidden\"}") << path;
  }
}

TEST(PanelRouteTable, EachRowAnswersItsOwnPathAndAPrefixRowThePathsBelowIt) {
  for (const PanelRoute& row : panel_routes()) {
    // Comparing addresses rather than paths also catches a duplicate path, or a row hidden by a
    // prefix row that matches first.
    EXPECT_EQ(find_panel_route(row.path), &row) << row.path;
    ASSERT_NE(row.handler, nullptr) << row.path;
    if (row.prefix) {
      EXPECT_EQ(find_panel_route(std::string(row.path) + "no-such-route"), &row) << row.path;
    }
  }
  EXPECT_EQ(find_panel_route(""), nullptr);
  EXPECT_EQ(find_panel_route("api/status"), nullptr);
}

TEST(PanelRouteTable, CardFlashingAndModuleRoutesEachRunOneRequestAtATimeAndMayWaitOnAPeer) {
  // The list includes unknown names and the bare modules/ prefix, which must resolve to the prefix
  // row too.
  for (const std::string path : {"/api/panel/flash/status", "/api/panel/flash/write", "/api/panel/flash/x",
                                 "/api/panel/modules/volumes", "/api/panel/modules/install", "/api/panel/modules/"}) {
    const PanelRoute* row = find_panel_route(path);
    ASSERT_NE(row, nullptr) << path;
    EXPECT_EQ(row->lane, RouteLane::kMayWaitOnPeer) << path;
    // The lock is named by the row's path, not the requested one, so flash/status and flash/write
    // share a lock while flash and modules requests do not block each other.
    EXPECT_STREQ(panel_route_lock(*row), path.starts_with("/api/panel/flash/") ? "/api/panel/flash/" : "/api/panel/modules/");
  }
  EXPECT_STREQ(panel_route_lock(*find_panel_route("/api/panel/set_mode")), "/api/panel/set_mode");
  EXPECT_EQ(panel_route_lock(*find_panel_route("/api/status")), nullptr);
  EXPECT_EQ(panel_route_lock(*find_panel_route("/app.js")), nullptr);
  EXPECT_EQ(find_panel_route("/api/status")->lane, RouteLane::kAtOnce);
  EXPECT_EQ(find_panel_route("/api/export_diagnostics")->lane, RouteLane::kMayWaitOnPeer);
}

TEST(PanelQuery, ParseQueryTable) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Map expected;
  };
  // In the first case the later a wins, the empty piece and the piece with an empty key are
  // dropped, and b without "=" gets an empty value. Splitting comes before decoding, so "%3D=%26"
  // yields key "=" with value "&". Decoding runs once: "%2525" becomes "%25".
  const Case cases[] = {
      {"a=1&a=2&&=x&b", Map{{"a", "2"}, {"b", ""}}},
      {"name=a%2Bb+c%zz%4", Map{{"name", "a+b c%zz%4"}}},
      {"", Map{}},
      {"&&&", Map{}},
      {"%3D=%26&k==v", Map{{"=", "&"}, {"k", "=v"}}},
      {"%=1", Map{{"%", "1"}}},
      {"x=%2525", Map{{"x", "%25"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(PanelQuery, UrlDecodeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An escape without two hex digits stays as written. In "%%41" the first percent sign is
  // followed by "%4", so it is kept, and "%41" then becomes "A". The NUL case needs the counted
  // constructor, since a "\0" literal would make an empty string.
  const Case cases[] = {
      {"%41%62%7e", "Ab~"}, {"%2B+%2b", "+ +"}, {"%", "%"},       {"%4", "%4"},
      {"%4g", "%4g"},       {"%%41", "%A"},    {"%00", std::string(1, '\0')}, {"%C3%A9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_decode(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(OwnPageCheck, HostAndOriginTable) {
  struct Case {
    std::string headers;
    bool own;
  };
  // Absent headers count as own, and when both are present both must match. A Host may omit the
  // port, but an Origin may not. The host name ignores case, while the port must match as text:
  // 06001 and 6001x are refused.
  const Case cases[] = {
      {"", true},
      {"Host: 127.0.0.1:6001\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: LOCALHOST:6001\r\n", true},
      {"Host: localhost:6002\r\n", false},
      {"Host: localhost:06001\r\n", false},
      {"Host: 127.0.0.2:6001\r\n", false},
      {"Host: evil.example:6001\r\n", false},
      {"Host: localhost:6001\r\nOrigin: http://localhost:6001\r\n", true},
      {"Origin: http://127.0.0.1:6001\r\n", true},
      {"Origin: http://localhost\r\n", false},
      {"Origin: https://localhost:6001\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: file://\r\n", false},
      {"Origin: http://localhost:6001x\r\n", false},
      {"Host: localhost:6001\r\nOrigin: http://localhost:7000\r\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel_request_is_own("GET /api/status HTTP/1.1\r\n" + c.headers + "\r\n", kPort), c.own) << c.headers;
}

}  // namespace
}  // namespace kel::driver
