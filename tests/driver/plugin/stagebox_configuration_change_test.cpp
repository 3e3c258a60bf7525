// The audio server performing a stagebox device's configuration change through the plug-in's
// driver interface, with devices on fake transports.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "tests/driver/plugin/fake_stagebox_plugin.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_stagebox_transport.h"

namespace kel::driver {
namespace {

// Drives a configuration change in the two steps the audio server sees: a registry tick notices
// the new geometry and requests the change, and only the perform call makes it visible. The
// helpers read rate and stream formats through the property interface, so the test compares what a
// client would see. Device 10 has its input stream at 11 and its output stream at 12.
class StageboxConfigurationChange : public test::PluginWithFakeStageboxes {
 protected:

  static StageboxDevice& slot0() { return *kel::driver::KelvaneDriver::instance().registry()->device_at(0); }
  static OSStatus perform(AudioObjectID device, UInt64 action) {
    return plugin_perform_device_configuration_change(driver_reference(), device, action, nullptr);
  }
  static double nominal_rate(AudioObjectID device) {
    // Stays 0 if the read fails. The check is an EXPECT because a fatal assertion cannot be used
    // in a function that returns a value.
    double rate = 0;
    uint32_t size = 0;
    EXPECT_EQ(get(device, kAudioDevicePropertyNominalSampleRate, sizeof rate, &rate, &size), 0);
    return rate;
  }
  static AudioStreamBasicDescription stream_format(AudioObjectID stream) {
    AudioStreamBasicDescription f{};
    uint32_t size = 0;
    EXPECT_EQ(get(stream, kAudioStreamPropertyVirtualFormat, sizeof f, &f, &size), 0);
    return f;
  }

};

TEST_F(StageboxConfigurationChange, PerformedChangeShowsTheAnnouncedRateAndChannelCounts) {
  StageboxGeometry g;
  g.rate = 96000;
  g.inputs = 18;
  g.outputs = 14;
  g.rate_mask = 0x0A;
  // These per-rate counts are the ones the streams must show at 96000 Hz: 8 in and 6 out, not the
  // 18 and 14 set above.
  g.per_rate_inputs[3] = 8;
  g.per_rate_outputs[3] = 6;
  std::snprintf(g.model, sizeof g.model, "%s", "UltraLiteMk3");
  transports_[0]->geometry_value = g;
  transports_[0]->generation.store(1);
  kel::driver::KelvaneDriver::instance().registry()->tick();
  ASSERT_TRUE(slot0().config_change_requested());
  EXPECT_EQ(nominal_rate(10), 48000.0) << "nothing changes before the audio server performs the change";
  // Drops whatever the tick announced, so the counts below come from the perform call alone.
  notifications().clear();

  ASSERT_EQ(perform(10, 1), 0);
  EXPECT_EQ(nominal_rate(10), 96000.0);
  const AudioStreamBasicDescription in = stream_format(11);
  const AudioStreamBasicDescription out = stream_format(12);
  EXPECT_EQ(in.mSampleRate, 96000.0);
  EXPECT_EQ(in.mChannelsPerFrame, 8u);
  EXPECT_EQ(out.mChannelsPerFrame, 6u);
  EXPECT_EQ(notified_addresses(10), 9u);
  EXPECT_EQ(notified_addresses(11), 4u);
  EXPECT_EQ(notified_addresses(12), 4u);
  EXPECT_FALSE(slot0().config_change_requested());
  EXPECT_TRUE(log_.has("StageboxDevice: apply_sample_rate 96000 Hz (in_ch=8)"));

  // Nothing pending: the same notifications, nothing else; another action does nothing.
  notifications().clear();
  EXPECT_EQ(perform(10, 1), 0);
  EXPECT_EQ(notified_addresses(10), 9u);
  EXPECT_EQ(nominal_rate(10), 96000.0);
  notifications().clear();
  // Unlike a repeated action 1, which still announces its addresses, action 2 succeeds without
  // announcing anything.
  EXPECT_EQ(perform(10, 2), 0);
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
}  // namespace kel::driver
