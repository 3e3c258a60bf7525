/*
 * Checks the emulator's module endpoints in memory, from the command-line options that configure
 * them to the answers and counts they produce. Request text goes to MixerModuleRoutes, which
 * decides by path whether a request is its own, then checks the token, the path and the method.
 * The counts add up over all requests to one routes object, so the totals at the end of the route
 * test depend on every answer() call before them.
 */
#include <gtest/gtest.h>

#include "tools/kel-mixer-emu/mixer_module_routes.h"
#include "tools/kel-mixer-emu/mixer_options.h"

namespace mixer_emu_module_tests {

using namespace kel::mixeremu;

std::string status_line(const kel::emu::HttpAnswer& a) { return a.bytes.substr(0, a.bytes.find("\r\n")); }
// Needs an answer with a blank line after its headers.
std::string body_of(const kel::emu::HttpAnswer& a) { return a.bytes.substr(a.bytes.find("\r\n\r\n") + 4); }

bool parse(std::vector<const char*> args, MixerOptions* o, std::string* error) {
  bool help = false;
  return parse_mixer_options(int(args.size()), args.data(), o, &help, error);
}

TEST(MixerEmuModuleOptions, ParsesValuesAndFlags) {
  MixerOptions o;
  std::string error;
  // Flags without a value stand between options that take one, which shows that a flag does not
  // swallow the next argument.
  ASSERT_TRUE(parse({"--modules-root", "/m", "--http-garbage", "--token", "t", "--http-status", "503",
                     "--http-delay-ms", "20", "--http-trickle", "5", "--other-root", "--signers", "/s", "--port", "7000"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.modules.modules_root, "/m");
  EXPECT_EQ(o.modules.signers_path, "/s");
  EXPECT_EQ(o.modules.token, "t");
  EXPECT_EQ(o.modules.status, 503);
  EXPECT_EQ(o.modules.delay_ms, 20u);
  EXPECT_EQ(o.modules.trickle_byte_ms, 5u);
  EXPECT_TRUE(o.modules.garbage);
  EXPECT_TRUE(o.modules.other_root);
  EXPECT_EQ(o.port, 7000);
  // Refused are a status of 42, a trickle of 0, an empty token, a missing value and a value that
  // is no number. One entry has a single element, so the failure message may print bad[0] only.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--http-status", "42"}, {"--http-trickle", "0"},
                                       {"--token", ""}, {"--modules-root"}, {"--http-delay-ms", "x"}})
    EXPECT_FALSE(parse(bad, &o, &error)) << bad[0];
}

TEST(MixerEmuModuleRoutes, TokenMethodsAndPaths) {
  MixerModuleOptions options;
  options.token = "s3cret";
  MixerModuleRoutes routes(options);
  // The path must match as a whole, with any query string left aside: "modulesX" is not served.
  EXPECT_TRUE(MixerModuleRoutes::serves("GET /api/modules HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(MixerModuleRoutes::serves("POST /api/modules/reload?x=1 HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(MixerModuleRoutes::serves("GET /api/modulesX HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(MixerModuleRoutes::serves("GET /api/v1/system/get-diagnostics HTTP/1.1\r\n\r\n"));

  // A missing token and a wrong one get the same answer.
  EXPECT_EQ(status_line(routes.answer("GET /api/modules HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 403 Error");
  EXPECT_EQ(status_line(routes.answer("GET /api/modules HTTP/1.1\r\nX-Kel-Token: wrong\r\n\r\n")), "HTTP/1.1 403 Error");
  // Header names match in any case, and blanks around the value are ignored.
  const kel::emu::HttpAnswer list = routes.answer("GET /api/modules HTTP/1.1\r\nX-KEL-TOKEN:  s3cret \r\n\r\n");
  EXPECT_EQ(status_line(list), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(list), R"({"modules":[],"ok":true})");
  // With the right token the answer depends on the request: 405 for a known path with the wrong
  // method, 404 for an unknown path.
  EXPECT_EQ(status_line(routes.answer("GET /api/modules/reload HTTP/1.1\r\nx-kel-token: s3cret\r\n\r\n")),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(routes.answer("GET /api/modules/nope HTTP/1.1\r\nx-kel-token: s3cret\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  routes.answer("POST /api/modules/reload HTTP/1.1\r\nx-kel-token: s3cret\r\nContent-Length: 0\r\n\r\n");
  routes.answer("POST /api/modules/peer-versions HTTP/1.1\r\nx-kel-token: s3cret\r\n\r\n{\"peers\":{}}");
  const MixerModuleCounts c = routes.counts();
  // Seven answer() calls; serves() does not count. The 405 and 404 are among the requests but not
  // among the refused, which are the two 403s.
  EXPECT_EQ(c.requests, 7u);
  EXPECT_EQ(c.refused, 2u);
  EXPECT_EQ(c.list, 1u);
  EXPECT_EQ(c.reloads, 1u);
  EXPECT_EQ(c.peer_versions, 1u);
  EXPECT_EQ(c.last_peer_versions, "{\"peers\":{}}");
  // The last peer-versions body is kept as text, so its quotes appear escaped inside the JSON
  // string.
  EXPECT_EQ(routes.report_json(),
            R"({"last_peer_versions":"{\"peers\":{}}","list":1,"peer_versions":1,"refused":2,"reloads":1,"requests":7})");
}

}  // namespace mixer_emu_module_tests
