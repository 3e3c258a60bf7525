/*
 * Checks the emulator's diagnostics HTTP side without a socket: option text is parsed into
 * MixerOptions, and request strings go straight to MixerDiagnosticsRoutes::answer. Counters and
 * times depend on a hand-moved clock, so the expected bodies can be compared as exact text. A
 * routes object keeps its counters between requests, which makes the order of the calls within a
 * test part of what is expected.
 */
#include <gtest/gtest.h>

#include "tools/kel-mixer-emu/mixer_diagnostics_routes.h"
#include "tools/kel-mixer-emu/mixer_options.h"

namespace {

using namespace kel::mixeremu;

// Time stands still until a test adds to now. The start value of one second reappears in the
// snapshot body.
class StepClock : public IMixerClock {
 public:
  int64_t now_ns() const override { return now; }
  int64_t now = 1'000'000'000;
};

// Returns only the bytes of the answer; a check of the silent flag has to call answer() itself.
std::string get(MixerDiagnosticsRoutes& routes, const std::string& path) {
  return routes.answer("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").bytes;
}

// The reply must contain the blank line that ends the headers, as a failed find is not caught.
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// args holds options only, with no program name in front, and the help flag is dropped.
bool parse(std::vector<const char*> args, MixerOptions* o, std::string* error) {
  bool help = false;
  return parse_mixer_options(int(args.size()), args.data(), o, &help, error);
}

TEST(MixerEmuHttpOptions, ParsesPortFaultsAndScripts) {
  MixerOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--http-port", "7100", "--http-fault", "/api/v1/diag/snapshot=notjson", "--http-fault",
                     "/api/v1/system/get-clock-slip=404", "--script-counter", "xruns:2", "--script-counter",
                     "dsp_glitches:1@0.5"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.http.port, 7100);
  ASSERT_EQ(o.http.faults.size(), 2u);
  EXPECT_EQ(o.http.faults[0].kind, MixerRouteFault::Kind::kNotJson);
  EXPECT_EQ(o.http.faults[1].status, 404);
  ASSERT_EQ(o.http.counters.size(), 2u);
  EXPECT_EQ(o.http.counters[1].every_s, 0.5);
  EXPECT_EQ(MixerOptions{}.http.port, 6110);
  // One reason for refusal each: unknown counter, missing step, zero period, path without a
  // leading slash, unknown fault, port above 65535. The first entry spells out its type so that
  // the list's element type can be deduced.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--script-counter", "bogus:1"},
                                       {"--script-counter", "xruns"}, {"--script-counter", "xruns:1@0"},
                                       {"--http-fault", "nopath=404"}, {"--http-fault", "/x=teapot"},
                                       {"--http-port", "70000"}})
    EXPECT_FALSE(parse(bad, &o, &error)) << bad[0] << " " << bad[1];
}

TEST(MixerEmuHttpRoutes, ScriptedCountersStepPerRequestAndOverTime) {
  MixerHttpOptions options;
  // With period 0 a counter steps per request of its route: 3, then 6. With 2.0 it steps by time.
  options.counters = {{"xruns", 3, 0}, {"dsp_glitches", 1, 2.0}};
  StepClock clock;
  MixerDiagnosticsRoutes routes(options, clock);
  EXPECT_EQ(body_of(get(routes, "/api/v1/system/get-xrun-ledger")),
            R"({"total":3,"by_cause":{"network_underrun":0,"network_overflow":0}})");
  EXPECT_EQ(body_of(get(routes, "/api/v1/system/get-xrun-ledger")).substr(0, 10), R"({"total":6)");
  // Five seconds hold two whole periods of 2 s, so the counter reads 2.
  clock.now += 5'000'000'000;
  EXPECT_EQ(routes.counter("dsp_glitches"), 2u);
  EXPECT_NE(get(routes, "/api/v1/system/get-glitch-diagnostics").find("\"dsp_glitches\":2,"), std::string::npos);
  EXPECT_EQ(routes.counter("xruns"), 6u);  // other routes do not step it
}

TEST(MixerEmuHttpRoutes, SnapshotCarriesMonotonicTimesAndFaultsApply) {
  MixerHttpOptions options;
  options.faults = {{"/api/v1/system/get-clock-slip", MixerRouteFault::Kind::kNotJson, 0},
                    {"/api/v1/system/get-pacing-status", MixerRouteFault::Kind::kStatus, 404},
                    {"/api/v1/system/get-diagnostics", MixerRouteFault::Kind::kSilent, 0}};
  StepClock clock;
  MixerDiagnosticsRoutes routes(options, clock);
  // The query string must not keep the route from matching.
  EXPECT_EQ(body_of(get(routes, "/api/v1/diag/snapshot?x=1")),
            R"({"reachable":true,"box_rx_mono_ns":1000000000,"box_tx_mono_ns":1000000000,)"
            R"("export":{"diagnostics":{"total_errors":0,"total_anomalies":0}}})");
  // rfind with position 0 tests for a prefix. This fault leaves the status at 200 and spoils only
  // the body.
  EXPECT_EQ(get(routes, "/api/v1/system/get-clock-slip").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(body_of(get(routes, "/api/v1/system/get-clock-slip")).front(), '<');
  EXPECT_EQ(get(routes, "/api/v1/system/get-pacing-status").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(routes.answer("GET /api/v1/system/get-diagnostics HTTP/1.1\r\n\r\n").silent);
  EXPECT_EQ(get(routes, "/nope").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
