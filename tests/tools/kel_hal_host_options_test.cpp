/*
 * Pins down how the tool's command line turns into a HostOptions: defaults, accepted options,
 * refusals and the help shortcut. Most tests go through the parse helper, which supplies a fixed
 * default plug-in path and hands back the reason text; the help test and the missing-path test
 * call parse_host_options directly, because they need the help flag or an empty default. The bool
 * result tells success, and a refusal must also leave a reason to show the user.
 */
#include "tools/kel-hal-host/host_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::halhost {
namespace {

// The list holds options only, without a program name, so an empty list means argc 0 and yields
// pure defaults. The reason is copied out after a success too, replacing whatever an earlier call
// left in the same string.
bool parse(std::vector<const char*> args, HostOptions* out, std::string* error = nullptr) {
  bool help = false;
  std::string why;
  const bool ok = parse_host_options(int(args.size()), args.data(), "/default/KelvaneAudio.so", out, &help, &why);
  if (error) *error = why;
  return ok;
}

TEST(HalHostOptions, DefaultsNameThePluginAndAFiveSecondPacedRun) {
  HostOptions o;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_EQ(o.plugin_path, "/default/KelvaneAudio.so");
  EXPECT_FALSE(o.list);
  EXPECT_EQ(o.device, 0u);
  EXPECT_EQ(o.duration_seconds, 5.0);
  EXPECT_EQ(o.lockstep_cycles, 0u);
  EXPECT_TRUE(o.realtime);
}

TEST(HalHostOptions, EveryOptionIsTaken) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--plugin", "p.so", "--device", "15", "--buffer", "128", "--lockstep", "100", "--tone", "997",
                     "--tone-level", "-6", "--record", "in.wav", "--allow-start-failure", "--client-bundle", "com.x",
                     "--client-id", "9", "--no-realtime", "--quiet", "--json"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.plugin_path, "p.so");
  EXPECT_EQ(o.device, 15u);
  EXPECT_EQ(o.buffer_frames, 128u);
  EXPECT_EQ(o.lockstep_cycles, 100u);
  EXPECT_EQ(o.tone_hz, 997.0);
  EXPECT_EQ(o.tone_level_db, -6.0);
  EXPECT_EQ(o.record_path, "in.wav");
  EXPECT_TRUE(o.allow_start_failure);
  EXPECT_EQ(o.client_bundle, "com.x");
  EXPECT_EQ(o.client_id, 9u);
  EXPECT_FALSE(o.realtime);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.json);
}

TEST(HalHostOptions, MainDeviceRunsObjectTwoOutsideTheDeviceList) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--main-device", "--describe-at-end"}, &o, &error)) << error;
  EXPECT_EQ(o.device, kMainDeviceObject);
  EXPECT_EQ(o.device, 2u);
  EXPECT_TRUE(o.device_unlisted);
  EXPECT_TRUE(o.describe_at_end);
  // Order matters: --main-device after --device is accepted, while --main-device followed by
  // --device is among the refused cases below.
  ASSERT_TRUE(parse({"--device", "2", "--main-device"}, &o, &error)) << error;
  EXPECT_EQ(o.device, 2u);
  EXPECT_TRUE(o.device_unlisted);
}

TEST(HalHostOptions, PlainDeviceMustBeListedAndNothingIsDescribedAtTheEnd) {
  HostOptions o;
  ASSERT_TRUE(parse({"--device", "10"}, &o));
  EXPECT_FALSE(o.device_unlisted);
  EXPECT_FALSE(o.describe_at_end);
}

TEST(HalHostOptions, BadArgumentsAreRefusedWithAReason) {
  // Each row breaks one rule: an unknown option, a missing or empty value, a number out of range,
  // trailing characters as in 12x, not-a-number, or two options that exclude each other. No row
  // may be empty, because args[0] labels a failure.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"--device"},
      {"--device", "0"},
      {"--device", "-3"},
      {"--device", "12x"},
      {"--buffer", "0"},
      {"--buffer", "70000"},
      {"--duration", "0"},
      {"--duration", "nan"},
      {"--lockstep", "0"},
      {"--tone", "-1"},
      {"--tone-level", "3"},
      {"--tone", "440", "--play", "a.wav"},
      {"--lockstep", "5", "--duration", "1"},
      {"--plugin", ""},
      {"--play"},
      {"--main-device", "--device", "10"},
      {"--main-device", "--list"},
  };
  for (const auto& args : cases) {
    HostOptions o;
    std::string error;
    EXPECT_FALSE(parse(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(HalHostOptions, MissingPluginPathIsAnError) {
  HostOptions o;
  bool help = false;
  std::string error;
  // With argc 0 the null argv must not be read. No --plugin and an empty default leave no path at
  // all, and the reason has to mention KEL_PLUGIN_PATH.
  EXPECT_FALSE(parse_host_options(0, nullptr, "", &o, &help, &error));
  EXPECT_NE(error.find("KEL_PLUGIN_PATH"), std::string::npos);
}

TEST(HalHostOptions, HelpStopsParsing) {
  HostOptions o;
  bool help = false;
  std::string error;
  const char* args[] = {"--help", "--bogus"};
  // The unknown --bogus would be refused by itself, but parsing ends at --help and reports
  // success. A caller therefore has to look at help before acting on the options.
  EXPECT_TRUE(parse_host_options(2, args, "x", &o, &help, &error));
  EXPECT_TRUE(help);
}

TEST(HalHostOptions, TelemetryStartDelayAndLingerAreTaken) {
  HostOptions o;
  std::string error;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_FALSE(o.telemetry);
  EXPECT_EQ(o.start_delay_seconds, 0.0);
  EXPECT_EQ(o.linger_seconds, 0.0);
  ASSERT_TRUE(parse({"--telemetry", "--start-delay", "1.5", "--linger", "2.5"}, &o, &error)) << error;
  EXPECT_TRUE(o.telemetry);
  EXPECT_EQ(o.start_delay_seconds, 1.5);
  EXPECT_EQ(o.linger_seconds, 2.5);
  // Since parse overwrites error on each call, the search for --start-delay below cannot match the
  // message from this one.
  EXPECT_FALSE(parse({"--linger", "-1"}, &o, &error));
  EXPECT_NE(error.find("--linger"), std::string::npos);
  EXPECT_FALSE(parse({"--start-delay"}, &o, &error));
  EXPECT_NE(error.find("--start-delay"), std::string::npos);
}

}  // namespace
}  // namespace kel::halhost
