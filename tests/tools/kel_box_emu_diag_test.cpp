/*
 * Drives the box emulator's diagnostic answers with hand-set clocks, so that counters, uptime and
 * timestamps come out as exact text. Options are first parsed from arguments, then given straight
 * to the routes, and last to the HTTP service that puts the routes behind request lines. The
 * routes keep counter state between calls, so the expected numbers depend on the order of the
 * requests in each test.
 */
#include <gtest/gtest.h>

#include "tools/kel-box-emu/box_diag_routes.h"
#include "tools/kel-box-emu/box_http_service.h"
#include "tools/kel-box-emu/box_options.h"

namespace {

using namespace kel::boxemu;

struct ManualClocks {
  int64_t mono = 5'000'000'000;
  int64_t wall = 1767225600123;
  // The lambdas hold this object's address: a test moves time by changing the fields, and the
  // object must stay in place for as long as the routes may read a clock.
  BoxDiagRoutes::Clocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

TEST(BoxEmuDiagOptions, ParsesScriptsAnomaliesAndNotJsonFault) {
  BoxOptions o;
  bool help = false;
  std::string error;
  const char* args[] = {"--script-counter", "alsa_xruns:2",   "--script-counter", "osc_timeouts:1@0.5",
                        "--anomaly",        "osc_link_down",  "--http-fault",     "/api/v1/diag=notjson"};
  ASSERT_TRUE(parse_box_options(8, args, &o, &help, &error)) << error;
  ASSERT_EQ(o.diag.counters.size(), 2u);
  // The part after @ is the step time in seconds; the first script has none.
  EXPECT_EQ(o.diag.counters[1].every_s, 0.5);
  EXPECT_EQ(o.diag.anomalies, std::vector<std::string>{"osc_link_down"});
  EXPECT_EQ(o.http_faults.at(0).kind, HttpFault::Kind::kNotJson);
  const char* bad[] = {"--script-counter", "cpu:1"};
  EXPECT_FALSE(parse_box_options(2, bad, &o, &help, &error));
}

TEST(BoxEmuDiagRoutes, CountersStepPerRequestOrOverTime) {
  BoxDiagOptions options;
  // A step time of 0 means one step per matching request; packets_lost instead grows by 1 for each
  // full second.
  options.counters = {{"alsa_xruns", 2, 0}, {"packets_lost", 1, 1.0}, {"osc_timeouts", 3, 0}};
  options.anomalies = {"osc_link_down"};
  ManualClocks clocks;
  BoxDiagRoutes routes(options, "box-a", clocks.clocks());
  EXPECT_EQ(routes.telemetry_request().alsa_xruns, 2u);
  clocks.mono += 2'500'000'000;
  const ScriptedTelemetryCounters t = routes.telemetry_request();
  EXPECT_EQ(t.alsa_xruns, 4u);
  // After 2.5 s only two whole one-second steps have passed; the uptime in the log is cut to 2 s
  // in the same way.
  EXPECT_EQ(t.packets_lost, 2u);
  // This first mixer request brings osc_timeouts to 3, although telemetry was asked for twice
  // before: a counter steps only with the request that reports it. The diag and log answers below
  // show alsa_xruns still at 4.
  EXPECT_EQ(routes.answer("GET", "/api/v1/mixer")->body,
            R"({"ok":true,"backend":"kel-box-emu","manager":{"osc_timeouts":3,"osc_errors":0},"anomalies":["osc_link_down"]})");
  EXPECT_EQ(routes.answer("GET", "/api/v1/diag")->body,
            R"({"ok":true,"node_id":"box-a","anomalies":["osc_link_down"],"alsa_runtime":{"state":"running","xruns":4}})");
  const std::string log = routes.answer("GET", "/api/v1/logs")->body;
  EXPECT_NE(log.find("2026-01-01T00:00:00.123Z kel-box-emu[box-a]: up 2 s\n"), std::string::npos);
  EXPECT_NE(log.find("alsa_xruns=4\n"), std::string::npos);
  // No value means the routes do not handle the request, which differs from an error reply such as
  // the 405 for a GET probe.
  EXPECT_FALSE(routes.answer("GET", "/api/v1/telemetry").has_value());
  EXPECT_FALSE(routes.answer("POST", "/api/v1/probe?mode=udp_echo&target_port=1").has_value());
}

TEST(BoxEmuDiagRoutes, ClockAnchorProbeGivesTheBoxTimes) {
  BoxDiagOptions options;
  ManualClocks clocks;
  BoxDiagRoutes routes(options, "box-a", clocks.clocks());
  const std::optional<BoxDiagReply> reply = routes.answer("POST", "/api/v1/probe?mode=clock_anchor&t0=123");
  ASSERT_TRUE(reply);
  // The manual clock stands still during the call, so the receive and send times are equal.
  EXPECT_EQ(reply->body,
            R"({"ok":true,"mode":"clock_anchor","t0":"123","box_rx_mono_ns":5000000000,"box_tx_mono_ns":5000000000,)"
            R"("box_mono_ns":5000000000,"box_wall_iso":"2026-01-01T00:00:00.123Z"})");
  EXPECT_EQ(routes.answer("GET", "/api/v1/probe?mode=clock_anchor&t0=1")->status, 405);
}

TEST(BoxEmuDiagRoutes, ServiceAnswersThemAndNotJsonFaultReplacesTheBody) {
  BoxOptions options;
  options.diag.counters = {{"alsa_xruns", 1, 0}};
  options.http_faults = {{"/api/v1/mixer", HttpFault::Kind::kNotJson, 0}};
  BoxHttpService service(options);
  const HttpFault* fault = nullptr;
  EXPECT_NE(service.reply_for("GET /api/v1/telemetry HTTP/1.1\r\n\r\n", &fault).find("\"alsa_xruns\":1,"),
            std::string::npos);
  EXPECT_NE(service.reply_for("GET /api/v1/telemetry HTTP/1.1\r\n\r\n", &fault).find("\"alsa_xruns\":2,"),
            std::string::npos);
  const std::string mixer = service.reply_for("GET /api/v1/mixer HTTP/1.1\r\n\r\n", &fault);
  // The fault swaps the body for HTML but keeps status 200, so a client notices it only when it
  // parses the body.
  EXPECT_EQ(mixer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(mixer.find("\r\n\r\n<html>"), std::string::npos);
  EXPECT_EQ(service.reply_for("POST /api/v1/probe?mode=clock_anchor&t0=5 HTTP/1.1\r\n\r\n", &fault).rfind("HTTP/1.1 200", 0),
            0u);
}

}  // namespace
