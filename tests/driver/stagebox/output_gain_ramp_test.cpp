/*
 * Checks a volume gain applied in place to interleaved float samples. target_for turns volume and
 * mute into a linear gain, and apply moves current_gain a fraction of the way there on each frame
 * while scaling the samples. The gain stays in StageboxOutputGain between calls, so a later block
 * resumes where the last one stopped. Several tests run 48000 frames first to let the glide land,
 * after which results are compared exactly.
 */
#include "driver/stagebox/output_gain_ramp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kel::driver {
namespace {

// The curve is -64 dB times (1 - cube root of volume). For 0.5 the cube root is about 0.794, which
// gives about -13.2 dB or a gain near 0.219. Volumes above 1 are held at 1; negative ones, NaN and
// mute give silence.
TEST(OutputGainRamp, TaperMapsVolumeOntoMinus64DecibelsAtTheBottom) {
  struct Case {
    float volume;
    bool mute;
    float expected;
  } cases[] = {
      {1.0f, false, 1.0f},
      {1.5f, false, 1.0f},
      {0.0f, false, 0.0f},
      {-0.1f, false, 0.0f},
      {0.7f, true, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), false, 0.0f},
      {0.5f, false, std::pow(10.0f, -64.0f * (1.0f - std::cbrt(0.5f)) / 20.0f)},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(OutputGainRamp::target_for(c.volume, c.mute), c.expected) << c.volume;
  const float half_db = 20.0f * std::log10(OutputGainRamp::target_for(0.5f, false));
  EXPECT_NEAR(half_db, -13.2f, 0.05f);
}

// A fresh state already stands at full volume with a gain of 1, so there is no glide to wait for.
TEST(OutputGainRamp, FullVolumeLeavesSamplesUntouched) {
  StageboxOutputGain g;
  std::vector<float> s(14 * 32, 0.25f);
  OutputGainRamp::apply(g, s.data(), 32, 14);
  EXPECT_EQ(g.current_gain, 1.0f);
  EXPECT_EQ(g.target_gain, 1.0f);
  for (float v : s) EXPECT_EQ(v, 0.25f);
}

TEST(OutputGainRamp, GainGlidesFrameByFrameTowardTheTarget) {
  StageboxOutputGain g;
  g.volume_scalar = 0.5f;
  std::vector<float> s(2 * 4, 1.0f);
  OutputGainRamp::apply(g, s.data(), 4, 2);
  const float target = OutputGainRamp::target_for(0.5f, false);
  EXPECT_FLOAT_EQ(g.target_gain, target);
  EXPECT_EQ(g.last_volume, 0.5f);
  float expect = 1.0f;
  for (int f = 0; f < 4; ++f) {
    // The gain moves before the frame is scaled, so even the first frame is below 1. It moves once
    // per frame and not per sample, so both channels get the same value.
    expect = expect + (target - expect) * g.smoothing;
    EXPECT_FLOAT_EQ(s[f * 2], expect) << f;
    EXPECT_FLOAT_EQ(s[f * 2 + 1], expect) << f;
  }
  EXPECT_FLOAT_EQ(g.current_gain, expect);
}

TEST(OutputGainRamp, MuteGlidesToZeroAndSnapsBelowOneMillionth) {
  StageboxOutputGain g;
  g.mute = 1;
  std::vector<float> s(48000, 1.0f);
  OutputGainRamp::apply(g, s.data(), 48000, 1);
  EXPECT_EQ(g.target_gain, 0.0f);
  EXPECT_EQ(g.current_gain, 0.0f);
  EXPECT_EQ(s.back(), 0.0f);
  // The first sample is still close to full level: mute fades and does not cut.
  EXPECT_GT(s.front(), 0.99f);
}

TEST(OutputGainRamp, GlideBackToFullVolumeLandsExactlyAndLeavesSamplesBitExact) {
  // Without landing on the target the single-precision glide stalls at 0.9999955 and scales every
  // frame for ever.
  StageboxOutputGain g;
  g.volume_scalar = 0.5f;
  std::vector<float> s(2 * 48000, 0.75f);
  OutputGainRamp::apply(g, s.data(), 48000, 2);
  g.volume_scalar = 1.0f;
  // apply scales in place, so the buffer must be refilled before each run.
  std::fill(s.begin(), s.end(), 0.75f);
  OutputGainRamp::apply(g, s.data(), 48000, 2);
  EXPECT_EQ(g.current_gain, 1.0f);
  // The second run still contained the glide. Only this third one starts from a landed gain of 1,
  // so each of its samples must come back unchanged.
  std::fill(s.begin(), s.end(), 0.75f);
  OutputGainRamp::apply(g, s.data(), 48000, 2);
  for (float v : s) ASSERT_EQ(v, 0.75f);

  // And down again to the quieter target, exactly.
  g.volume_scalar = 0.5f;
  OutputGainRamp::apply(g, s.data(), 48000, 2);
  EXPECT_EQ(g.current_gain, OutputGainRamp::target_for(0.5f, false));
}

// Once the glide has landed, each frame is scaled by the landed gain exactly as in the frames while
// it glided: a settled quiet gain, a settled mute and a settled full volume over the same block.
TEST(OutputGainRamp, SettledGainScalesEveryFrameByItselfAndTouchesNothingAtFullVolume) {
  struct Case {
    const char* name;
    float volume;
    uint8_t mute;
  } cases[] = {{"quiet", 0.5f, 0}, {"muted", 1.0f, 1}, {"full", 1.0f, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StageboxOutputGain g;
    g.volume_scalar = k.volume;
    g.mute = k.mute;
    std::vector<float> settle(14 * 48000, 0.5f);
    OutputGainRamp::apply(g, settle.data(), 48000, 14);
    ASSERT_EQ(g.current_gain, g.target_gain);
    const float landed = g.current_gain;
    std::vector<float> s(14 * 256);
    // A pattern of 977 values from -0.4 to 0.576, which does not line up with the 14 channels, so
    // a sample scaled in the wrong place shows up.
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.001f * float(i % 977) - 0.4f;
    const std::vector<float> before = s;
    OutputGainRamp::apply(g, s.data(), 256, 14);
    EXPECT_EQ(g.current_gain, landed);
    for (size_t i = 0; i < s.size(); ++i) {
      // i % 14 is the channel; channels 12 and 13 pass through at any gain.
      const float want = (i % 14 < 12 && landed != 1.0f) ? before[i] * landed : before[i];
      ASSERT_EQ(s[i], want) << i;
    }
  }
}

TEST(OutputGainRamp, OnlyTheFirstTwelveChannelsAreScaled) {
  StageboxOutputGain g;
  g.volume_scalar = 0.0f;
  // Setting the current gain along with the volume starts the state already landed on silence, so
  // two frames suffice without a glide.
  g.current_gain = 0.0f;
  std::vector<float> s(16 * 2, 1.0f);
  OutputGainRamp::apply(g, s.data(), 2, 16);
  for (int f = 0; f < 2; ++f) {
    for (int c = 0; c < 16; ++c) EXPECT_EQ(s[f * 16 + c], c < 12 ? 0.0f : 1.0f) << f << "/" << c;
  }
}

}  // namespace
}  // namespace kel::driver
