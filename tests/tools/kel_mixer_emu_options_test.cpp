// The command line of kel-mixer-emu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kel-mixer-emu/mixer_options.h"

namespace kel::mixeremu {
namespace {

// Feeds argument lists to parse_mixer_options and checks the fields it fills in, or the error text
// it gives back. The tests go through parse(), which lends the parser pointers into its own copy
// of the strings, so they stay valid for the whole call. The list holds no program name: the first
// element is already an option. The help flag is dropped, and the error is copied out on success
// too, so a caller looks at the returned bool first.
bool parse(std::vector<std::string> args, MixerOptions* out, std::string* error = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  bool help = false;
  std::string e;
  const bool ok = parse_mixer_options(int(argv.size()), argv.data(), out, &help, &e);
  if (error) *error = e;
  return ok;
}

TEST(MixerEmuOptionsTest, DefaultsListenOn6130AndLearnTheBridge) {
  MixerOptions o;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_EQ(o.port, 6130);
  EXPECT_FALSE(o.bridge.has_value());
  EXPECT_EQ(o.channels, 0);
  EXPECT_EQ(o.frames, 0);
  EXPECT_EQ(o.rate, 48000u);
  EXPECT_EQ(o.mtu, 1500);
  EXPECT_FALSE(o.loopback);
  EXPECT_FALSE(o.send_tone);
  EXPECT_EQ(o.beacon_port, 6163);
}

// The options are given at 2 s, 1 s and 0.5 s, so the indexes below hold only if the parser sorts
// by time. A type may be a word, as depth for 1, or a plain number, as 3.
TEST(MixerEmuOptionsTest, ScheduledRecordsAreEncodedAndSortedByTime) {
  MixerOptions o;
  ASSERT_TRUE(parse({"--control", "2:depth:2:5", "--control", "1:3:0x10:0:9", "--window", "0.5:80:0:1:8:7",
                     "--channel-name", "0:3:in:Kick: inside", "--channel-name", "0:4:out:Bus"},
                    &o));
  ASSERT_EQ(o.controls.size(), 3u);
  EXPECT_DOUBLE_EQ(o.controls[0].at_s, 0.5);
  EXPECT_EQ(o.controls[0].type, 4);
  EXPECT_EQ(o.controls[0].arg, 7);
  // The window 80:0:1:8 packs into 16-bit fields from the top down, 80 << 48, 0 << 32, 1 << 16 and
  // 8; the trailing 7 is the argument, not part of the value.
  EXPECT_EQ(o.controls[0].value, 0x0050'0000'0001'0008ull);
  EXPECT_EQ(o.controls[1].type, 3);
  EXPECT_EQ(o.controls[1].value, 0x10u);
  EXPECT_EQ(o.controls[1].arg, 9);
  EXPECT_EQ(o.controls[2].type, 1);
  // The first number goes into the low 32 bits and the second into the high ones, so 2:5 becomes 5
  // << 32 | 2.
  EXPECT_EQ(o.controls[2].value, (uint64_t{5} << 32) | 2);
  ASSERT_EQ(o.names.size(), 2u);
  EXPECT_EQ(o.names[0].channel, 3);
  EXPECT_TRUE(o.names[0].input);
  // Only the first three colons separate fields; a colon further on belongs to the name.
  EXPECT_EQ(o.names[0].name, "Kick: inside");
  EXPECT_FALSE(o.names[1].input);
}

TEST(MixerEmuOptionsTest, AudioFaultsAndSequenceScript) {
  MixerOptions o;
  ASSERT_TRUE(parse({"--bridge", "10.77.0.1:6131", "--tone", "440", "--loss", "1.5", "--reorder", "2", "--duplicate",
                     "3", "--drop-blocks", "4", "--jump-at", "3:50", "--restart-at", "1", "--ker1", "--timestamps"},
                    &o));
  ASSERT_TRUE(o.bridge.has_value());
  EXPECT_EQ(o.bridge->port, 6131);
  EXPECT_TRUE(o.send_tone);
  EXPECT_DOUBLE_EQ(o.tone_hz, 440);
  EXPECT_DOUBLE_EQ(o.faults.drop_datagrams_pct, 1.5);
  EXPECT_DOUBLE_EQ(o.faults.reorder_pct, 2);
  EXPECT_DOUBLE_EQ(o.faults.duplicate_pct, 3);
  EXPECT_DOUBLE_EQ(o.faults.drop_blocks_pct, 4);
  ASSERT_EQ(o.sequence_changes.size(), 2u);
  // The restart at 1 s comes ahead of the jump at 3 s although it was given after it.
  EXPECT_TRUE(o.sequence_changes[0].restart);
  EXPECT_EQ(o.sequence_changes[1].step, 50u);
  EXPECT_TRUE(o.ker1);
  EXPECT_TRUE(o.timestamps);
}

TEST(MixerEmuOptionsTest, BadValuesAreRefusedWithTheirOption) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"},       {"--bridge", "10.0.0.1"},    {"--channels", "257"},
      {"--loss", "101"},         {"--control", "1:depth"},    {"--control", "x:1:2"},
      {"--window", "1:80:0:1"},  {"--channel-name", "1:3:sideways:x"}, {"--jump-at", "3"},
      {"--frames", "0"},         {"--unknown"},               {"stray"},
      {"--report"},
  };
  for (const auto& args : bad) {
    MixerOptions o;
    std::string error;
    EXPECT_FALSE(parse(args, &o, &error)) << args[0];
    // The first argument is the one at fault in each list, so the message has to contain it.
    EXPECT_NE(error.find(args[0]), std::string::npos) << error;
  }
}

// The wording depends on what follows. With nothing behind it, --unknown could also be an option
// short of its value, and the message says both; with an x behind it, only the option can be
// wrong. A stray word changes from unexpected argument to unknown option in the same way.
TEST(MixerEmuOptionsTest, MistakesKeepTheirWording) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--port", "x"}, "--port: not a port"},
      {{"--loss", "101"}, "--loss: not a percentage"},
      {{"--xrun-entries", "65"}, "--xrun-entries: not 0..64"},
      {{"--script-counter", "nothing:1"}, "--script-counter: unknown counter"},
      {{"--port"}, "--port: unknown option or missing value"},
      {{"--http-port"}, "--http-port: unknown option or missing value"},
      {{"--token"}, "--token: missing value"},  // the module options name what is missing
      {{"--token", ""}, "--token: empty token"},
      {{"--unknown"}, "--unknown: unknown option or missing value"},
      {{"--unknown", "x"}, "--unknown: unknown option"},
      {{"stray"}, "stray: unexpected argument"},
      {{"stray", "x"}, "stray: unknown option"},
  };
  for (const auto& c : cases) {
    MixerOptions o;
    std::string error;
    EXPECT_FALSE(parse(c.args, &o, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

TEST(MixerEmuOptionsTest, ToneTakesAFrequencyOnlyWhenOneFollows) {
  MixerOptions o;
  ASSERT_TRUE(parse({"--tone", "--quiet"}, &o));
  EXPECT_TRUE(o.send_tone);
  EXPECT_DOUBLE_EQ(o.tone_hz, 1000);
  EXPECT_TRUE(o.quiet);
  std::string error;
  EXPECT_FALSE(parse({"--tone", "30000"}, &o, &error));  // not a frequency here, and then no option
  EXPECT_EQ(error, "30000: unexpected argument");
  // Zero counts as a frequency. The earlier parse left 1000 in the reused options, so a 0 here
  // must come from this call.
  ASSERT_TRUE(parse({"--tone", "0"}, &o));
  EXPECT_DOUBLE_EQ(o.tone_hz, 0);
}

TEST(MixerEmuOptionsTest, HexadecimalWholeNumbersAndRepeatsAreRead) {
  MixerOptions o;
  ASSERT_TRUE(parse({"--port", "0x1000", "--seed", "7", "--seed", "0xff", "--beacon-to", "127.0.0.1:1", "--beacon-to",
                     "127.0.0.1:2", "--help", "--http-delay-ms", "5"},
                    &o));
  EXPECT_EQ(o.port, 0x1000);
  // A repeated --seed replaces the earlier value, 7 giving way to 255, while a repeated
  // --beacon-to adds another target.
  EXPECT_EQ(o.seed, 0xffu);
  EXPECT_EQ(o.beacon_to.size(), 2u);
  EXPECT_EQ(o.modules.delay_ms, 5u);  // --help does not end the command line here
  EXPECT_FALSE(parse({"--http-port", "0x10"}, &o));  // the HTTP side's numbers are decimal
}

}  // namespace
}  // namespace kel::mixeremu
