/*
 * Drives the preflight stage and the host audio probe through hooks in place of the boxes, the
 * driver's page and the audio device. For the preflight, a config with a single box returns canned
 * replies, and a helper runs the stage at a fixed time and hands back what was made of that box.
 * The audio tests give the probe a fake device with a fixed list of callback times, so lateness
 * and period can be worked out by hand. Several tests reuse their output variables from call to
 * call, so the order of the calls matters.
 */
#include "panel/diagnostics/selftest_preflight.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/build/build_stamp.h"
#include "panel/diagnostics/host_audio_probe.h"

namespace kel::driver::selftest {
namespace {

// A missing telemetry reply is what makes the box offline; a missing diag or mixer reply does not.
// The lambdas hold copies of the strings, so the config can outlive the arguments.
SelfTestConfig one_box(std::optional<std::string> telemetry, std::optional<std::string> diag = std::nullopt,
                       std::optional<std::string> mixer = std::nullopt) {
  SelfTestConfig c;
  c.telemetry_snapshot = [] { return std::optional<TelemetrySnapshot>(); };
  c.host_audit = [] { return HostOsAudit{}; };
  c.driver_log_path = "/nonexistent/driver.log";
  c.box_targets = [] { return std::vector<BoxTarget>{{"127.0.0.1", "box-a", 5106, false}}; };
  c.fetch_telemetry = [telemetry](const BoxTarget&, uint16_t) { return telemetry; };
  c.fetch_diag = [diag](const BoxTarget&, uint16_t) { return diag; };
  c.fetch_mixer = [mixer](const BoxTarget&, uint16_t) { return mixer; };
  return c;
}

// Returns a copy of the first box, since the report ends with this call; at(0) throws if the
// preflight recorded no box. Pass out to see the verdict over the whole stage as well.
PreflightBoxResult check(const SelfTestConfig& c, SelfTestPreflight* out = nullptr) {
  SelfTestReport r;
  run_preflight(c, r, {}, 1'800'000'000'000);
  if (out) *out = r.preflight;
  return r.preflight.boxes.at(0);
}

TEST(SelfTestPreflight, Freshness) {
  const int64_t now = 1'800'000'000'000;
  // The age limit is exclusive: 4999 ms is fresh and 5000 ms is stale. A time ahead of the clock
  // and a time of 0 both count as fresh.
  EXPECT_TRUE(telemetry_is_fresh(now - 4999, now));
  EXPECT_FALSE(telemetry_is_fresh(now - 5000, now));
  EXPECT_TRUE(telemetry_is_fresh(now + 60000, now));
  EXPECT_TRUE(telemetry_is_fresh(0, now));
  // As an unsigned number this is 18446744073709551611, which a plain unsigned comparison would
  // take for a time far ahead and so for fresh. It has to come out stale.
  EXPECT_FALSE(telemetry_is_fresh(uint64_t(-5), now));
}

TEST(SelfTestPreflight, XrunCountsFromTelemetryAndDiagnostics) {
  struct Case {
    const char* telemetry;
    const char* diag;
    uint64_t alsa;
  };
  // A lone alsa_xruns of 1 is read as 0, while 5 stays 5. alsa_xruns_in_run wins over it even when
  // it is 0, the diagnostics' xruns_in_run wins over the telemetry's 3, and a negative count
  // becomes 0.
  const std::vector<Case> cases = {{"{\"alsa_xruns\": 1}", nullptr, 0},
                                   {"{\"alsa_xruns\": 5}", nullptr, 5},
                                   {"{\"alsa_xruns_in_run\": 0, \"alsa_xruns\": 5}", nullptr, 0},
                                   {"{\"alsa_xruns_in_run\": 3}", "{\"alsa_runtime\": {\"xruns_in_run\": 0}}", 0},
                                   {"{\"alsa_xruns_in_run\": -2}", nullptr, 0}};
  for (const Case& k : cases) {
    // The null test comes first because building a std::string from a null pointer is undefined.
    const PreflightBoxResult b =
        check(one_box(std::string(k.telemetry), k.diag ? std::optional<std::string>(k.diag) : std::nullopt));
    EXPECT_EQ(b.alsa_xruns, k.alsa) << k.telemetry;
    EXPECT_TRUE(b.online);
  }
}

TEST(SelfTestPreflight, BuildStampsMixerAnswersAndTheBoxVerdict) {
  SelfTestPreflight pre;
  PreflightBoxResult b = check(one_box(std::string("{\"build_stamp\": \"") + kBuildStamp + "\"}"), &pre);
  EXPECT_EQ(pre.driver_build_stamp, kBuildStamp);  // no page: the panel's own stamp
  EXPECT_TRUE(b.build_match);
  EXPECT_TRUE(pre.ok);
  b = check(one_box(std::string("{\"build_stamp\": \"other\"}")), &pre);
  EXPECT_FALSE(b.build_match);
  EXPECT_FALSE(pre.ok);
  b = check(one_box(std::string("{}"), std::nullopt,
                    std::string("{\"reachable\": false, \"manager\": {\"backend_kind\": \"jack\"}}")),
            &pre);
  EXPECT_EQ(b.mixer_backend, "jack");
  EXPECT_FALSE(b.mixer_reachable);
  EXPECT_TRUE(pre.ok);  // mixer reachability is not judged
  // A body that cannot be parsed still proves that the box answered. With no stamp to compare, the
  // build match stands; it takes a stated, different stamp to clear it.
  b = check(one_box(std::string("not json")), &pre);
  EXPECT_TRUE(b.online);
  EXPECT_TRUE(b.build_match);
  b = check(one_box(std::nullopt), &pre);
  EXPECT_FALSE(b.online);
  EXPECT_FALSE(pre.ok);
}

// A reachable server's ledger total of 5 becomes the count, a reason string and a failed verdict.
// The second page reports 7 but is not reachable, so the verdict stays good.
TEST(SelfTestPreflight, MixerServerSummaryJudgesOnlyWhenReachable) {
  SelfTestConfig c = one_box(std::string("{}"));
  c.mixer_snapshot = [] { return std::optional<std::string>("{\"reachable\": true, \"xrun_ledger\": {\"total\": 5}}"); };
  SelfTestPreflight pre;
  check(c, &pre);
  EXPECT_TRUE(pre.mixer_server_reachable);
  EXPECT_EQ(pre.mixer_server_xruns, 5u);
  EXPECT_EQ(pre.mixer_server_reasons, std::vector<std::string>{"kel_server_xrun_ledger=5"});
  EXPECT_FALSE(pre.ok);
  c.mixer_snapshot = [] { return std::optional<std::string>("{\"reachable\": false, \"xruns\": 7}"); };
  check(c, &pre);
  EXPECT_FALSE(pre.mixer_server_reachable);
  EXPECT_TRUE(pre.ok);
}

TEST(SelfTestPreflight, DefaultTargetsTellBoxesWithoutALocalSubnet) {
  std::vector<BeaconPeer> peers(5);
  const char* ips[] = {"10.77.0.2", "192.168.9.2", "127.0.0.5", "garbage", "0.0.0.0"};
  for (int i = 0; i < 5; ++i) {
    peers[i].ip = ips[i];
    peers[i].name = "b" + std::to_string(i);
  }
  net::Ipv4InterfaceAddress lan{inet_addr("10.77.0.1"), inet_addr("255.255.255.0"), 2};
  const std::vector<BoxTarget> t = default_box_targets(peers, {lan});
  ASSERT_EQ(t.size(), 5u);
  EXPECT_FALSE(t[0].no_local_address);
  EXPECT_TRUE(t[1].no_local_address);
  EXPECT_FALSE(t[2].no_local_address);
  EXPECT_FALSE(t[3].no_local_address);
  EXPECT_FALSE(t[4].no_local_address);
  EXPECT_EQ(t[1].name, "b1");
  EXPECT_EQ(t[1].port, 5106);
  EXPECT_TRUE(default_box_targets(peers, {})[0].no_local_address);
}

// The hooks capture by value, so they stay valid after the arguments are gone. io_run ignores what
// it is asked for and reports the same rate, buffer and cycles each time.
HostAudioAccess fake_device(const std::string& name, bool running, double rate, uint32_t buffer,
                            std::vector<uint64_t> cycles) {
  HostAudioAccess a;
  a.devices = [=] {
    platform::AudioHalDevice d;
    d.name = name;
    d.running = running;
    return std::vector<platform::AudioHalDevice>{d};
  };
  a.io_run = [=](const std::string&, uint32_t, int) { return std::optional<HostAudioIoRun>({rate, buffer, cycles}); };
  return a;
}

TEST(HostAudioProbe, PeriodFromTheDeviceAndLatenessPerCycle) {
  std::vector<uint64_t> cycles;
  // The callbacks are 666667 ns apart, the time 64 frames last at 96000 Hz, which rounds to the
  // 667 us period expected below. Ten times give nine gaps, so the late last callback shows up
  // only in samples[8], as 3000 us.
  for (int i = 0; i < 10; ++i) cycles.push_back(1'000'000'000ull + uint64_t(i * 666667));
  cycles.back() += 3'000'000;  // the last callback 3 ms late
  std::vector<double> samples;
  uint32_t period = 1333;
  bool found = false;
  std::string name;
  std::vector<uint32_t> rates;
  ASSERT_TRUE(run_host_audio_probe(samples, period, found, name, rates, {},
                                   fake_device("Kelvane Stagebox 1", false, 96000, 64, cycles)));
  EXPECT_EQ(period, 667u);
  EXPECT_EQ(rates, std::vector<uint32_t>{96000});
  ASSERT_EQ(samples.size(), 9u);
  EXPECT_NEAR(samples[0], 0.0, 0.01);
  EXPECT_NEAR(samples[8], 3000.0, 0.01);
  HostAudioProbeReport report;
  fill_host_statistics(report, samples);
  // 3000 us is over the report's default budget of 2500 us; the other eight samples are near 0.
  EXPECT_EQ(report.stalls_over_budget, 1u);
  EXPECT_EQ(report.iterations, 9u);
}

TEST(HostAudioProbe, FallsBackWithoutTheDeviceWhenBusyOrWithTooFewCycles) {
  std::vector<double> samples;
  uint32_t period = 1333;
  // Starts true so that the first call, with a device that does not match, has to clear it.
  bool found = true;
  std::string name;
  std::vector<uint32_t> rates;
  EXPECT_FALSE(run_host_audio_probe(samples, period, found, name, rates, {}, fake_device("Built-in Output", false, 48000, 64, {})));
  EXPECT_FALSE(found);
  EXPECT_FALSE(run_host_audio_probe(samples, period, found, name, rates, {},
                                    fake_device("Kelvane Audio", true, 48000, 64, {1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_TRUE(found);
  EXPECT_EQ(name, "Kelvane Audio");
  // A refused probe must leave the caller's period as it was, here for a device that was found but
  // already running.
  EXPECT_EQ(period, 1333u);
  // An idle, matching device is still refused when it yields only seven callback times; ten were
  // enough in the test before.
  EXPECT_FALSE(run_host_audio_probe(samples, period, found, name, rates, {},
                                    fake_device("Stagebox", false, 48000, 64, {1, 2, 3, 4, 5, 6, 7})));
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(rates.empty());
}

TEST(HostAudioProbe, TimerFallbackCountsAndCancels) {
  // Zero iterations means the default of 120.
  EXPECT_EQ(run_timer_fallback(0, 100, {}).size(), 120u);
  int calls = 0;
  // The hook lets ten calls pass and cancels on the eleventh. It is asked before each sample, so
  // exactly 10 of the 50 are taken.
  EXPECT_EQ(run_timer_fallback(50, 100, [&] { return ++calls > 10; }).size(), 10u);
  HostAudioProbeReport r;
  fill_host_statistics(r, {2500.0, 1.0});
  EXPECT_EQ(r.stalls_over_budget, 0u);  // equal to the budget is no stall
  EXPECT_EQ(r.jitter_p50_us, 2500.0);   // index floor(0.5*1+0.5) = 1 of the sorted pair
}

}  // namespace
}  // namespace kel::driver::selftest
