// The plug-in's names for a stagebox device, read the way the audio server reads them: kel-box-emu
// in the peer namespace (10.77.0.2) announces the model text and channel counts of one interface
// per maker, kel-hal-host runs the first stagebox device here (10.77.0.1) and reads its name and
// every channel's name through the property interface at the end of the run; they are the names
// of the matching profile.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "driver/profiles/stagebox_profile_matcher.h"
#include "tests/driver/plugin/stagebox_profile_cases.h"

// The built tools and plug-in, beside this test in the build tree.
#define KEL_BOX_EMU_PATH KEL_BUILD_DIR "/tools/kel-box-emu"
#define KEL_HAL_HOST_PATH KEL_BUILD_DIR "/tools/kel-hal-host"
#define KEL_DRIVER_SO KEL_BUILD_DIR "/driver/KelvaneAudio.so"
#include "tests/tools/kel_loop_rig.h"

namespace kel::driver {
namespace {

constexpr uint32_t kFirstStageboxDevice = 10;

class StageboxProfileNamesEndToEnd : public ::testing::TestWithParam<test::StageboxProfileCase> {};

TEST_P(StageboxProfileNamesEndToEnd, HalHostReadsTheProfilesDeviceAndChannelNames) {
  const test::StageboxProfileCase& c = GetParam();
  if (!std::getenv("KEL_NETNS")) GTEST_SKIP() << "runs only inside tests/netns-run";
  kel::looptest::LoopRig rig;
  ASSERT_TRUE(rig.ready());
  rig.start_box("box", {"--bind", kel::looptest::kBoxAddress, "--beacon-port", "0", "--tone", "0", "--model", c.model,
                        "--card", c.card, "--inputs", std::to_string(c.inputs), "--outputs",
                        std::to_string(c.outputs)});
  const kel::looptest::HostRun host = rig.run_host(
      {"--device", std::to_string(kFirstStageboxDevice), "--duration", "2", "--quiet", "--describe-at-end"});
  rig.stop_box("box");
  ASSERT_EQ(host.exit_code, 0) << host.err;

  const StageboxProfile profile = match_stagebox_profile(c.model, 48000, c.inputs, c.outputs);
  ASSERT_FALSE(is_generic_profile(profile));
  const nlohmann::json& d = host.report["final_device"];
  ASSERT_TRUE(d.is_object()) << host.report.dump().substr(0, 2000);
  EXPECT_EQ(d["id"], kFirstStageboxDevice);
  EXPECT_EQ(d["name"], profile.hal_name);
  ASSERT_EQ(d["input_channels"], c.inputs);
  ASSERT_EQ(d["output_channels"], c.outputs);
  ASSERT_EQ(d["input_names"].size(), size_t(c.inputs));
  ASSERT_EQ(d["output_names"].size(), size_t(c.outputs));
  for (size_t n = 0; n < c.inputs; ++n) EXPECT_EQ(d["input_names"][n], profile.inputs.at(n).name) << "input " << n + 1;
  for (size_t n = 0; n < c.outputs; ++n)
    EXPECT_EQ(d["output_names"][n], profile.outputs.at(n).name) << "output " << n + 1;
  // At start-up, before the box was heard, the device had other channel counts.
  ASSERT_FALSE(host.report["devices"].empty());
  EXPECT_NE(host.report["devices"][0]["name"], profile.hal_name);
}

INSTANTIATE_TEST_SUITE_P(OnePerMaker, StageboxProfileNamesEndToEnd,
                         ::testing::ValuesIn(test::stagebox_profile_cases()),
                         [](const ::testing::TestParamInfo<test::StageboxProfileCase>& info) {
                           std::string name;
                           for (const char* p = info.param.model; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace
}  // namespace kel::driver
