/*
 * Checks parse_box_options, which turns the box emulator's command line into a BoxOptions or an
 * error text. The parse helper runs one argument list on fresh options and hands back the result,
 * the help flag and the error together. The tests cover defaults, a command line with most options
 * set, rules that tie options to each other, repeated options, and the wording of refusals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kel-box-emu/box_options.h"
#include "tools/emu-support/endpoint.h"

namespace kel::boxemu {
namespace {

// Everything one run of the parser produces. The error is kept so that a failed expectation can
// print the reason.
struct Parsed {
  bool ok = false;
  bool help = false;
  BoxOptions options;
  std::string error;
};

// The list holds the arguments alone, without a program name in front, so the first entry is
// already parsed as an option.
Parsed parse(std::vector<const char*> args) {
  Parsed p;
  p.ok = parse_box_options(int(args.size()), args.data(), &p.options, &p.help, &p.error);
  return p;
}

TEST(BoxOptions, DefaultsDescribeAnUltraLiteOnTheStandardPorts) {
  const Parsed p = parse({});
  ASSERT_TRUE(p.ok) << p.error;
  const BoxOptions& o = p.options;
  EXPECT_EQ(o.bind_address, 0u);
  EXPECT_EQ(o.data_port, 6138);
  EXPECT_EQ(o.beacon_port, 6163);
  EXPECT_EQ(o.model, "UltraLiteMk3");
  EXPECT_EQ(o.inputs, 18);
  EXPECT_EQ(o.outputs, 14);
  EXPECT_EQ(o.rate, 48000u);
  ASSERT_EQ(o.rates.size(), 2u);
  EXPECT_EQ(o.rates[0].rate, 48000u);
  EXPECT_EQ(o.rates[1].rate, 96000u);
  // Each listed rate carries its own channel counts, and the default ones take over the overall 18
  // inputs.
  EXPECT_EQ(o.rates[1].inputs, 18);
  EXPECT_EQ(o.frames, 64);
  EXPECT_EQ(o.mtu, 1500);
  EXPECT_FALSE(o.low_latency);
  EXPECT_EQ(o.loopback_delay_ms, -1);
  EXPECT_EQ(o.duration_s, 0);
  EXPECT_FALSE(o.move_port_at_s.has_value());
  EXPECT_FALSE(o.foreign_owner.has_value());
}

TEST(BoxOptions, EveryOptionIsRead) {
  // The values differ from the defaults, so an option that was parsed but not stored would be
  // noticed. An entry in --rates may carry its own counts as rate:inputs/outputs, here 96000:6/2.
  // A beacon port of 0 is accepted, while a data port of 0 is refused in the table of bad command
  // lines.
  const Parsed p = parse({"--bind", "10.77.0.2", "--data-port", "7000", "--beacon-port", "0", "--beacon-to",
                          "127.0.0.1:16163", "--beacon-to", "127.0.0.1:16164", "--name", "box-b", "--model", "8pre",
                          "--card", "USB Audio", "--inputs", "8", "--outputs", "4", "--rates",
                          "44100,48000,96000:6/2", "--rate", "96000", "--frames", "32", "--mtu", "9000",
                          "--latency-mode", "low", "--playout-byte", "7", "--status-ms", "100",
                          "--owner-timeout-ms", "800", "--rate-switch-ms", "0", "--loopback-delay-ms", "20",
                          "--drop-blocks", "1.5", "--drop-slices", "2", "--duplicate", "3", "--reorder", "4",
                          "--pause-ms", "300", "--pause-at-s", "0.5", "--skew-ppm", "-25.5", "--jitter-us", "200",
                          "--move-port-at-s", "1.25", "--move-port-to", "7001", "--foreign-owner", "10.77.0.9:6134",
                          "--send-from", "127.0.0.2", "--duration", "2.5", "--json-out", "out.json",
                          "--json-interval-ms", "0", "--seed", "42", "--tone", "0", "--quiet"});
  ASSERT_TRUE(p.ok) << p.error;
  const BoxOptions& o = p.options;
  EXPECT_EQ(emu::ipv4_string(o.bind_address), "10.77.0.2");
  EXPECT_EQ(o.data_port, 7000);
  EXPECT_EQ(o.beacon_port, 0);
  ASSERT_EQ(o.beacon_to.size(), 2u);
  EXPECT_EQ(emu::endpoint_string(o.beacon_to[1]), "127.0.0.1:16164");
  EXPECT_EQ(o.name, "box-b");
  EXPECT_EQ(o.model, "8pre");
  EXPECT_EQ(o.card, "USB Audio");
  EXPECT_EQ(o.rate, 96000u);
  ASSERT_EQ(o.rates.size(), 3u);
  EXPECT_EQ(o.rates[0].inputs, 8);  // no counts given: the overall ones
  EXPECT_EQ(o.rates[0].outputs, 4);
  EXPECT_EQ(o.rates[2].inputs, 6);
  EXPECT_EQ(o.rates[2].outputs, 2);
  // Looks the counts up by rate: 96000 has its own 6 inputs, while 44100 was listed without counts
  // and gets the overall 8.
  EXPECT_EQ(o.counts_at(96000).inputs, 6);
  EXPECT_EQ(o.counts_at(44100).inputs, 8);
  EXPECT_EQ(o.frames, 32);
  EXPECT_EQ(o.mtu, 9000);
  EXPECT_TRUE(o.low_latency);
  EXPECT_EQ(o.playout_byte, 7);
  EXPECT_EQ(o.status_ms, 100u);
  EXPECT_EQ(o.owner_timeout_ms, 800u);
  EXPECT_EQ(o.rate_switch_ms, 0u);
  EXPECT_EQ(o.loopback_delay_ms, 20);
  EXPECT_DOUBLE_EQ(o.faults.drop_blocks_pct, 1.5);
  // The value of --drop-slices is stored as a datagram percentage, since each slice travels as one
  // datagram.
  EXPECT_DOUBLE_EQ(o.faults.drop_datagrams_pct, 2);
  EXPECT_DOUBLE_EQ(o.faults.duplicate_pct, 3);
  EXPECT_DOUBLE_EQ(o.faults.reorder_pct, 4);
  EXPECT_EQ(o.pause_ms, 300u);
  EXPECT_DOUBLE_EQ(o.pause_at_s, 0.5);
  EXPECT_DOUBLE_EQ(o.skew_ppm, -25.5);
  EXPECT_EQ(o.jitter_us, 200u);
  // The time and the target port of a move must be given together; --move-port-to alone is
  // refused.
  ASSERT_TRUE(o.move_port_at_s.has_value());
  EXPECT_DOUBLE_EQ(*o.move_port_at_s, 1.25);
  EXPECT_EQ(o.move_port_to, 7001);
  ASSERT_TRUE(o.foreign_owner.has_value());
  EXPECT_EQ(emu::endpoint_string(*o.foreign_owner), "10.77.0.9:6134");
  EXPECT_EQ(emu::ipv4_string(o.send_from), "127.0.0.2");
  EXPECT_DOUBLE_EQ(o.duration_s, 2.5);
  EXPECT_EQ(o.json_out, "out.json");
  EXPECT_EQ(o.json_interval_ms, 0u);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_EQ(o.tone_hz, 0);
  EXPECT_TRUE(o.quiet);
}

TEST(BoxOptions, AStartingRateOutsideTheDefaultsJoinsTheDefaultRates) {
  const Parsed p = parse({"--rate", "44100"});
  ASSERT_TRUE(p.ok) << p.error;
  // The two default rates stay listed, and 44100 is added ahead of them because it is not among
  // them.
  ASSERT_EQ(p.options.rates.size(), 3u);
  EXPECT_EQ(p.options.rates[0].rate, 44100u);
  EXPECT_EQ(p.options.rate, 44100u);
}

TEST(BoxOptions, WithoutRateTheFirstListedRateStartsWhen48000IsNotListed) {
  const Parsed p = parse({"--rates", "96000,192000"});
  ASSERT_TRUE(p.ok) << p.error;
  // The usual starting rate of 48000 is missing from the list, so the box starts at the first
  // entry instead.
  EXPECT_EQ(p.options.rate, 96000u);
}

TEST(BoxOptions, HelpIsReported) {
  const Parsed p = parse({"--help"});
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.help);
  EXPECT_NE(box_usage().find("--loopback-delay-ms"), std::string::npos);
}

TEST(BoxOptions, BadCommandLinesAreRefusedWithAReason) {
  // Each row pairs a command line with a piece of text its error must contain. Several rows sit
  // just outside a limit: port 65536, 257 inputs, a drop share of 101 percent and a model name of
  // 16 characters. Others combine values that are fine alone but clash, such as a --rate missing
  // from --rates, or a block that does not fit the MTU.
  const struct {
    std::vector<const char*> args;
    const char* says;
  } cases[] = {
      {{"--data-port", "0"}, "--data-port"},
      {{"--data-port", "65536"}, "--data-port"},
      {{"--data-port", "12x"}, "--data-port"},
      {{"--bind", "10.77.0"}, "--bind"},
      {{"--inputs", "0"}, "--inputs"},
      {{"--inputs", "257"}, "--inputs"},
      {{"--rate", "32000"}, "--rate"},
      {{"--rates", "48000,48000"}, "--rates"},
      {{"--rates", "48000,"}, "--rates"},
      {{"--rates", "48000:18"}, "--rates"},
      {{"--rates", "44100,48000,88200,96000,176400,192000,48000"}, "--rates"},
      {{"--rates", "96000", "--rate", "48000"}, "is not one of"},
      {{"--drop-blocks", "101"}, "--drop-blocks"},
      {{"--reorder", "-1"}, "--reorder"},
      {{"--skew-ppm", "nan"}, "--skew-ppm"},
      {{"--latency-mode", "fast"}, "--latency-mode"},
      {{"--model", "sixteen-chars-xx"}, "--model"},
      {{"--name", ""}, "--name"},
      {{"--foreign-owner", "10.0.0.1"}, "--foreign-owner"},
      {{"--send-from", "0.0.0.0"}, "--send-from"},
      {{"--move-port-to", "7000"}, "go together"},
      {{"--pause-at-s", "1"}, "needs --pause-ms"},
      {{"--frames", "512"}, "does not fit"},
      {{"--frames", "64", "--mtu", "60"}, "does not fit"},
      {{"--json-out", ""}, "--json-out"},
      {{"--duration"}, "needs a value"},
      {{"--colour", "red"}, "unknown option"},
      {{"stray"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    // A fragment is enough here, so the full wording can differ between rows; the exact texts are
    // pinned in the next test.
    EXPECT_NE(p.error.find(c.says), std::string::npos) << c.args[0] << ": " << p.error;
  }
}

TEST(BoxOptions, MistakesKeepTheirWording) {
  // These texts are compared whole, so any change of wording fails. An option at the end of the
  // line is told that it needs a value even if its name is unknown; the name is reported as
  // unknown once a value follows. A word without dashes is unexpected whether or not something
  // comes after it.
  const struct {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--data-port", "0"}, "bad value for --data-port: 0"},
      {{"--anomaly", ""}, "bad value for --anomaly: "},  // the reason of a part's option is not shown
      {{"--logs-reply", "loud"}, "bad value for --logs-reply: loud"},
      {{"--duration"}, "--duration needs a value"},
      {{"--colour"}, "--colour needs a value"},
      {{"--colour", "red"}, "unknown option: --colour"},
      {{"stray"}, "unexpected argument: stray"},
      {{"stray", "--quiet"}, "unexpected argument: stray"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(BoxOptions, HelpEndsTheCommandLine) {
  // The trailing --colour would be an error by itself. That the parse still succeeds shows that
  // nothing after --help is looked at, while --quiet in front of it has already taken effect.
  const Parsed p = parse({"--quiet", "--help", "--colour"});
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.help);
  EXPECT_TRUE(p.options.quiet);
  EXPECT_TRUE(parse({"-h"}).help);
}

TEST(BoxOptions, RepeatedOptionsReplaceOrAddUp) {
  const Parsed p = parse({"--seed", "5", "--seed", "6", "--anomaly", "a", "--anomaly", "b", "--script-counter",
                          "alsa_xruns:1", "--script-counter", "osc_errors:2@1", "--flight-incident", "3"});
  ASSERT_TRUE(p.ok) << p.error;
  // A single-valued option keeps its last value, whereas anomalies, counters and incidents add up
  // in the order given.
  EXPECT_EQ(p.options.seed, 6u);
  EXPECT_EQ(p.options.diag.anomalies, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(p.options.diag.counters.size(), 2u);
  EXPECT_EQ(p.options.diag.counters[1].name, "osc_errors");
  EXPECT_EQ(p.options.diag.evidence.incidents.size(), 1u);
}

TEST(BoxOptions, ScriptedLossesCaptureTargetsAndProgressAreRead) {
  const Parsed p = parse({"--lose-blocks", "2.5:20", "--lose-blocks", "1:1", "--lose-slice", "1.5:5", "--capture-to",
                          "10.77.0.1:6134", "--send-inputs", "16", "--progress", "--realtime"});
  ASSERT_TRUE(p.ok) << p.error;
  const BoxOptions& o = p.options;
  // The form is seconds:blocks. The loss at 2.5 s was given first but ends up second, because the
  // list is sorted by time.
  ASSERT_EQ(o.lose_blocks.size(), 2u);
  EXPECT_EQ(o.lose_blocks[0].at_s, 1.0);  // in time order
  EXPECT_EQ(o.lose_blocks[0].blocks, 1u);
  EXPECT_EQ(o.lose_blocks[1].blocks, 20u);
  ASSERT_EQ(o.lose_slices.size(), 1u);
  EXPECT_EQ(o.lose_slices[0].at_s, 1.5);
  // For --lose-slice the number after the colon is a channel, not a count. Channel 256 is refused
  // below.
  EXPECT_EQ(o.lose_slices[0].channel, 5);
  ASSERT_EQ(o.capture_to.size(), 1u);
  EXPECT_EQ(emu::endpoint_string(o.capture_to[0]), "10.77.0.1:6134");
  EXPECT_EQ(o.send_inputs, 16);
  EXPECT_TRUE(o.progress);
  EXPECT_TRUE(o.realtime);
  // A fresh parse shows that --realtime is off unless asked for.
  EXPECT_FALSE(parse({}).options.realtime);
  // Covers a missing count, a count of zero, a time that is not a number, a channel past the
  // range, a target without an address and zero inputs. Each error must name the option at fault.
  for (const std::vector<const char*>& bad : std::vector<std::vector<const char*>>{
           {"--lose-blocks", "1"}, {"--lose-blocks", "1:0"}, {"--lose-blocks", "x:2"}, {"--lose-slice", "1:256"},
           {"--capture-to", "0.0.0.0:6134"}, {"--send-inputs", "0"}}) {
    const Parsed q = parse(bad);
    EXPECT_FALSE(q.ok) << bad[0] << " " << bad[1];
    EXPECT_NE(q.error.find(bad[0]), std::string::npos) << q.error;
  }
}

}  // namespace
}  // namespace kel::boxemu
