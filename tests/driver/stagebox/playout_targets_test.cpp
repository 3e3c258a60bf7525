/*
 * Pins the playout's level thresholds, in frames, to worked numbers. The compute helper fills the
 * inputs and returns the result: the quantum comes first, the margin is built from it, the
 * setpoint target_low is their sum, and the trim and flush thresholds lie above that. The last
 * tests cover how the ring's size limits the setpoint.
 */
#include "driver/stagebox/playout_targets.h"
#include "driver/stagebox/playout_ring.h"

#include <gtest/gtest.h>

namespace {

using kel::driver::MarginPair;
using kel::driver::PlayoutTargets;

// The defaults switch parts off: fw 0 leaves the margin to the pair, and ring_frames 0 leaves the
// setpoint uncapped. A headroom of 32 matters only where it exceeds half a quantum.
PlayoutTargets compute(uint32_t host, uint32_t pf, uint32_t rate, MarginPair pair, int64_t extra = 0,
                       uint32_t ring_frames = 0, uint32_t fw = 0, uint32_t headroom = 32) {
  PlayoutTargets t;
  PlayoutTargets::Inputs in;
  in.packet_frames = pf;
  in.host_frames = host;
  in.sample_rate = rate;
  in.fw_margin_half_quanta = fw;
  in.trim_headroom_frames = headroom;
  in.pair = pair;
  in.extra_margin = extra;
  in.ring_frames = ring_frames;
  t.compute(in);
  return t;
}

// The pair's first number counts half quanta: 4 x 128 = 512, plus the quantum gives 768. Trim adds
// max(32, 128); flush is max(256 + 896, 768 + 640) = 1408.
TEST(PlayoutTargets, ReservePairAtIoSize256) {
  const PlayoutTargets t = compute(256, 64, 48000, MarginPair{4, 6});
  EXPECT_EQ(t.quantum, 256u);
  EXPECT_EQ(t.margin, 512u);
  EXPECT_EQ(t.target_low, 768u);
  EXPECT_EQ(t.target_trim, 896u);
  EXPECT_EQ(t.target_flush, 1408u);
}

TEST(PlayoutTargets, LowPairAtIoSize256) {
  const PlayoutTargets t = compute(256, 64, 48000, MarginPair{3, 6});
  EXPECT_EQ(t.margin, 384u);
  EXPECT_EQ(t.target_low, 640u);
  EXPECT_EQ(t.target_trim, 768u);
  EXPECT_EQ(t.target_flush, 1280u);
}

// The quantum is the larger of packet and host buffer, with a floor of 32 at 96 kHz but not at 48
// kHz. With all inputs 0 it falls back to 64.
TEST(PlayoutTargets, QuantumIsAtLeast32AtHighRates) {
  EXPECT_EQ(compute(16, 16, 96000, MarginPair{4, 6}).quantum, 32u);
  EXPECT_EQ(compute(16, 16, 48000, MarginPair{4, 6}).quantum, 16u);
  EXPECT_EQ(PlayoutTargets::quantum_for(0, 0, 0), 64u);
  EXPECT_EQ(PlayoutTargets::quantum_for(64, 1024, 44100), 1024u);
}

// The pair's second number caps the margin in whole quanta, 6 x 256 = 1536. Growth from 512 gets
// there at step 8, and the remaining steps must stay there.
TEST(PlayoutTargets, MarginGrowsIn128StepsUpTo1536) {
  int64_t extra = 0;
  uint32_t last = 0;
  for (int step = 0; step < 12; ++step) {
    const PlayoutTargets t = compute(256, 64, 48000, MarginPair{4, 6}, extra);
    EXPECT_EQ(t.margin, std::min(512u + 128u * step, 1536u)) << step;
    last = t.margin;
    extra = t.extra_margin + 128;
  }
  EXPECT_EQ(last, 1536u);
}

// The override of 2 replaces the pair's 3: 2 x 256 = 512. The headroom of 300 beats q / 2 = 256,
// so trim is 1024 + 300.
TEST(PlayoutTargets, OverrideAndHeadroomEnterTheFormulas) {
  // Two half quanta of 512 and a headroom above q / 2.
  const PlayoutTargets t = compute(512, 64, 48000, MarginPair{3, 6}, 0, 0, 2, 300);
  EXPECT_EQ(t.margin, 512u);
  EXPECT_EQ(t.target_low, 1024u);
  EXPECT_EQ(t.target_trim, 1324u);
  EXPECT_EQ(t.target_flush, 2304u);  // max(512 + 1324, 1024 + 1280)
}

TEST(PlayoutTargets, NegativeExtraMarginFallsBackToTheBase) {
  const PlayoutTargets t = compute(256, 64, 48000, MarginPair{4, 6}, -5);
  EXPECT_EQ(t.margin, 512u);
  EXPECT_EQ(t.extra_margin, 0);
}

struct LimitCase {
  uint32_t ring_frames;
  uint32_t quantum;
  uint32_t limit;
};

// The limit is the ring less one quantum, raised to at least a quantum, then held to the ring. For
// 3640 and 2048 the difference is 1592, so 2048 wins; for 1024 and 2048 the ring itself wins.
TEST(PlayoutTargets, SetpointLimitIsCapacityLessOneBufferWithinOneBufferAndTheRing) {
  const LimitCase cases[] = {
      {3640, 256, 3384},   // 18 channels, room to spare
      {3640, 1024, 2616},  // 18 channels at 1024
      {3640, 2048, 2048},  // less than two buffers fit: one buffer
      {1024, 512, 512},    // 64 channels, exactly two buffers
      {1024, 1024, 1024},  // exactly one buffer
      {1024, 2048, 1024},  // a buffer larger than the ring: the whole ring
      {819, 4096, 819},    // 80 channels
  };
  for (const LimitCase& c : cases)
    EXPECT_EQ(PlayoutTargets::setpoint_limit(c.ring_frames, c.quantum), c.limit) << c.ring_frames << " " << c.quantum;
}

// The cap moves target_low but not the reported margin: 3640 - 1024 = 2616, while margin stays
// 6144. Trim and flush are then computed from the capped setpoint, keeping their distances of 512
// and 2560.
TEST(PlayoutTargets, SetpointIsCappedAndTrimThresholdsFollowIt) {
  // 18 channels at 1024 frames with the margin grown to the pair's maximum: ideally 1024 + 6144.
  const PlayoutTargets ideal = compute(1024, 64, 48000, MarginPair{4, 6}, 1 << 20);
  EXPECT_EQ(ideal.target_low, 7168u);
  const PlayoutTargets capped = compute(1024, 64, 48000, MarginPair{4, 6}, 1 << 20, kel::driver::PlayoutRing::kSamples / 18);
  EXPECT_EQ(capped.margin, 6144u);
  EXPECT_EQ(capped.target_low, 2616u);
  EXPECT_EQ(capped.target_trim, 2616u + 512u);
  EXPECT_EQ(capped.target_flush, 2616u + 2560u);
  // A configuration the ring holds is left alone.
  const PlayoutTargets roomy = compute(256, 64, 48000, MarginPair{4, 6}, 0, kel::driver::PlayoutRing::kSamples / 18);
  EXPECT_EQ(roomy.target_low, 768u);
}

}  // namespace
