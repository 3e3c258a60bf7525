/*
 * Exercises the sample ring that carries interleaved floats between a producer and a consumer:
 * channel mapping on push, all-or-nothing refusal when full, wrap-around, and order across two
 * threads. Capacity, readable() and pop() count samples, while push_frames counts frames.
 */
#include "tools/kel-hal-host/sample_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kel::halhost {
namespace {

TEST(SampleRing, FramesAreMappedOntoTheRingsChannelCount) {
  SampleRing ring(64);
  const float three[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ring.push_frames(three, 2, 3, 2));
  // Going from 3 to 2 channels drops the third sample, giving 1 2 4 5; going from 3 to 4 pads with
  // zero, giving 1 2 3 0.
  ASSERT_TRUE(ring.push_frames(three, 1, 3, 4));
  float out[16] = {};
  ASSERT_EQ(ring.pop(out, 16), 8u);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{1, 2, 4, 5, 1, 2, 3, 0}));
}

TEST(SampleRing, WhatDoesNotFitIsRefusedWhole) {
  SampleRing ring(8);
  const float s[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(ring.push_frames(s, 3, 2, 2));
  // Six of the 8 slots are taken and two stereo frames need 4, so not even the one frame that
  // would fit is stored.
  EXPECT_FALSE(ring.push_frames(s, 2, 2, 2));
  EXPECT_EQ(ring.readable(), 6u);
  float out[8];
  ASSERT_EQ(ring.pop(out, 4), 4u);
  ASSERT_TRUE(ring.push_frames(s, 3, 2, 2));  // wraps around the end
  ASSERT_EQ(ring.pop(out, 8), 8u);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{5, 6, 1, 2, 3, 4, 5, 6}));
}

TEST(SampleRing, ConcurrentProducerAndConsumerKeepTheOrder) {
  SampleRing ring(256);
  constexpr int kFrames = 100000;
  std::thread producer([&] {
    for (int i = 0; i < kFrames;) {
      const float v = float(i);
      // A full ring refuses the push and i stays put, so the same value is retried and none is
      // skipped.
      if (ring.push_frames(&v, 1, 1, 1)) ++i;
    }
  });
  int expected = 0;
  float out[64];
  while (expected < kFrames) {
    const size_t n = ring.pop(out, 64);
    // Floats hold whole numbers exactly up to 2^24, so comparing values below 100000 for equality
    // is sound.
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(out[k], float(expected++));
  }
  producer.join();
}

}  // namespace
}  // namespace kel::halhost
