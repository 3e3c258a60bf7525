/*
 * Drives LoopbackDelay, which takes blocks of interleaved playback at the frame position of their
 * arrival and gives single frames back a set number of frames later. The tests set the delay
 * first, write a block and then read around its edges, where read returns false for a frame that
 * is not held. Sample values encode frame and channel, so a wrong offset shows up as a wrong
 * number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tools/kel-box-emu/loopback_delay.h"

namespace kel::boxemu {
namespace {

// A frame-major block of frames x channels where sample (f, c) = base + f + c / 100.
std::vector<float> block(uint16_t frames, uint16_t channels, float base) {
  std::vector<float> b(size_t(frames) * channels);
  for (uint16_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < channels; ++c) b[size_t(f) * channels + c] = base + f + c / 100.0f;
  return b;
}

TEST(LoopbackDelay, PlaybackComesOutTheDelayAfterItArrived) {
  LoopbackDelay d(4, 4800);
  d.set_delay_frames(480);
  const auto b = block(32, 2, 1.0f);
  d.write(1000, b.data(), 32, 2);
  float out[4] = {-1, -1, -1, -1};
  // Arriving at 1000 with a delay of 480, the 32 frames come out at 1480 to 1511, so 1479 and 1512
  // lie just outside.
  EXPECT_FALSE(d.read(1479, out, 4));
  ASSERT_TRUE(d.read(1480, out, 4));
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 1.01f);
  EXPECT_FLOAT_EQ(out[2], 0.0f);  // channels the playback does not carry are silent
  ASSERT_TRUE(d.read(1511, out, 4));
  EXPECT_FLOAT_EQ(out[0], 32.0f);
  EXPECT_FALSE(d.read(1512, out, 4));
}

TEST(LoopbackDelay, BlocksArrivingWithJitterFollowOneAnotherWithoutAGap) {
  LoopbackDelay d(2, 4800);
  d.set_delay_frames(480);
  const auto first = block(32, 2, 1.0f);
  const auto second = block(32, 2, 100.0f);
  d.write(1000, first.data(), 32, 2);
  d.write(1045, second.data(), 32, 2);  // 13 frames later than its place
  float out[2];
  // The first block ends at frame 1031, so the second belongs at 1032 and its first sample is read
  // at 1032 + 480 = 1512.
  ASSERT_TRUE(d.read(1512, out, 2));
  EXPECT_FLOAT_EQ(out[0], 100.0f);
  EXPECT_EQ(d.resyncs(), 0u);
  EXPECT_EQ(d.frames_written(), 64u);
}

TEST(LoopbackDelay, PlaybackFarFromItsPlaceIsPutBackOntoIt) {
  LoopbackDelay d(2, 4800);
  d.set_delay_frames(480);
  const auto b = block(32, 2, 1.0f);
  d.write(1000, b.data(), 32, 2);
  // The next place in line is 1032, too far away to be jitter, so the write position jumps to the
  // arrival and one resync is counted.
  d.write(50'000, b.data(), 32, 2);
  EXPECT_EQ(d.resyncs(), 1u);
  float out[2];
  EXPECT_TRUE(d.read(50'480, out, 2));
}

TEST(LoopbackDelay, ResetForgetsEverything) {
  LoopbackDelay d(2, 4800);
  d.set_delay_frames(100);
  const auto b = block(8, 2, 1.0f);
  d.write(0, b.data(), 8, 2);
  d.reset();
  float out[2];
  EXPECT_FALSE(d.read(100, out, 2));
}

TEST(LoopbackDelay, ExtraPlaybackChannelsAreDropped) {
  LoopbackDelay d(2, 480);
  d.set_delay_frames(0);
  const auto b = block(4, 6, 1.0f);
  d.write(10, b.data(), 4, 6);
  float out[6] = {-1, -1, -1, -1, -1, -1};
  // With no delay, position 11 is the second frame of the block written at 10: 1 + 1 = 2.0, and
  // 2.01 on channel 1. Outputs past the two channels held keep their old value.
  ASSERT_TRUE(d.read(11, out, 6));
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], 2.01f);
  EXPECT_FLOAT_EQ(out[2], -1.0f);
}

}  // namespace
}  // namespace kel::boxemu
