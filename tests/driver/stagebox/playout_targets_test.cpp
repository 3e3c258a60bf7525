#include "driver/stagebox/playout_targets.h"
#include "driver/stagebox/playout_ring.h"

#include <gtest/gtest.h>

namespace {

using kel::driver::MarginPair;
using kel::driver::PlayoutTargets;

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

TEST(PlayoutTargets, ReservePairAtIoSize256StartsFourPacketsAboveTheQuantum) {
  const PlayoutTargets t = compute(256, 64, 48000, MarginPair{4, 6});
  EXPECT_EQ(t.quantum, 256u);
  EXPECT_EQ(t.margin, 256u);
  EXPECT_EQ(t.base_margin, 256u);
  EXPECT_EQ(t.target_low, 512u);
  EXPECT_EQ(t.target_trim, 640u);
  EXPECT_EQ(t.target_flush, 1152u);  // max(256 + 640, 512 + 640)
}

TEST(PlayoutTargets, LowPairAtIoSize256StartsTwoPacketsAboveTheQuantum) {
  const PlayoutTargets t = compute(256, 64, 48000, MarginPair{3, 6});
  EXPECT_EQ(t.margin, 128u);
  EXPECT_EQ(t.target_low, 384u);
  EXPECT_EQ(t.target_trim, 512u);
  EXPECT_EQ(t.target_flush, 1024u);
}

struct StartCase {
  const char* name;
  uint32_t host_frames;
  uint32_t packet_frames;
  uint32_t rate;
  MarginPair pair;
  uint32_t fw_margin_half_quanta;
  uint32_t margin;
};

TEST(PlayoutTargets, TheStartMarginIsTheModesPacketsButNeverMoreThanItsHalfQuanta) {
  const StartCase cases[] = {
      {.name = "low, 256 of 64", .host_frames = 256, .packet_frames = 64, .rate = 48000, .pair = {3, 6},
       .fw_margin_half_quanta = 0, .margin = 128},
      {.name = "reserve, 256 of 64", .host_frames = 256, .packet_frames = 64, .rate = 48000, .pair = {4, 6},
       .fw_margin_half_quanta = 0, .margin = 256},
      {.name = "low, 1024 of 64", .host_frames = 1024, .packet_frames = 64, .rate = 48000, .pair = {3, 6},
       .fw_margin_half_quanta = 0, .margin = 128},
      {.name = "low, 128 of 32", .host_frames = 128, .packet_frames = 32, .rate = 48000, .pair = {3, 6},
       .fw_margin_half_quanta = 0, .margin = 64},
      // Where half quanta are the smaller, they hold: a buffer no larger than a packet.
      {.name = "low, 64 of 64", .host_frames = 64, .packet_frames = 64, .rate = 48000, .pair = {3, 6},
       .fw_margin_half_quanta = 0, .margin = 96},
      {.name = "reserve, 64 of 64", .host_frames = 64, .packet_frames = 64, .rate = 48000, .pair = {4, 6},
       .fw_margin_half_quanta = 0, .margin = 128},
      {.name = "reserve, 128 of 64", .host_frames = 128, .packet_frames = 64, .rate = 48000, .pair = {4, 6},
       .fw_margin_half_quanta = 0, .margin = 256},
      {.name = "reserve, 16 of 16 at 96 kHz", .host_frames = 16, .packet_frames = 16, .rate = 96000, .pair = {4, 6},
       .fw_margin_half_quanta = 0, .margin = 64},
      {.name = "no packet size yet reads as 64", .host_frames = 512, .packet_frames = 0, .rate = 48000,
       .pair = {3, 6}, .fw_margin_half_quanta = 0, .margin = 128},
      // An override is the margin asked for, in half quanta.
      {.name = "override 4 at 256", .host_frames = 256, .packet_frames = 64, .rate = 48000, .pair = {3, 6},
       .fw_margin_half_quanta = 4, .margin = 512},
      {.name = "override 1 at 256", .host_frames = 256, .packet_frames = 64, .rate = 48000, .pair = {4, 6},
       .fw_margin_half_quanta = 1, .margin = 128},
  };
  for (const StartCase& c : cases) {
    const PlayoutTargets t = compute(c.host_frames, c.packet_frames, c.rate, c.pair, 0, 0, c.fw_margin_half_quanta);
    EXPECT_EQ(t.margin, c.margin) << c.name;
    EXPECT_EQ(t.target_low, t.quantum + c.margin) << c.name;
    EXPECT_EQ(PlayoutTargets::start_margin(t.quantum, c.packet_frames, c.fw_margin_half_quanta, c.pair), c.margin)
        << c.name;
  }
}

struct GrowthCase {
  int64_t headroom;
  uint32_t packet_frames;
  uint32_t growth;
};

TEST(PlayoutTargets, JitterGrowthBringsTheHeadroomBackToHalfAPacketInWholePackets) {
  const GrowthCase cases[] = {
      {.headroom = 512, .packet_frames = 64, .growth = 0},
      {.headroom = 64, .packet_frames = 64, .growth = 0},
      {.headroom = 32, .packet_frames = 64, .growth = 0},  // half a packet left: enough
      {.headroom = 31, .packet_frames = 64, .growth = 64},
      {.headroom = 0, .packet_frames = 64, .growth = 64},
      {.headroom = -1, .packet_frames = 64, .growth = 64},
      {.headroom = -32, .packet_frames = 64, .growth = 64},
      {.headroom = -33, .packet_frames = 64, .growth = 128},
      {.headroom = -97, .packet_frames = 64, .growth = 192},
      {.headroom = 16, .packet_frames = 32, .growth = 0},
      {.headroom = 15, .packet_frames = 32, .growth = 32},
      {.headroom = 31, .packet_frames = 0, .growth = 64},  // no packet size yet: 64
      {.headroom = 32, .packet_frames = 0, .growth = 0},
  };
  for (const GrowthCase& c : cases)
    EXPECT_EQ(PlayoutTargets::jitter_growth(c.headroom, c.packet_frames), c.growth)
        << c.headroom << " of " << c.packet_frames;
}

TEST(PlayoutTargets, QuantumIsAtLeast32AtHighRates) {
  EXPECT_EQ(compute(16, 16, 96000, MarginPair{4, 6}).quantum, 32u);
  EXPECT_EQ(compute(16, 16, 48000, MarginPair{4, 6}).quantum, 16u);
  EXPECT_EQ(PlayoutTargets::quantum_for(0, 0, 0), 64u);
  EXPECT_EQ(PlayoutTargets::quantum_for(64, 1024, 44100), 1024u);
}

TEST(PlayoutTargets, MarginGrowsIn128StepsUpTo1536) {
  int64_t extra = 0;
  uint32_t last = 0;
  for (int step = 0; step < 14; ++step) {
    const PlayoutTargets t = compute(256, 64, 48000, MarginPair{4, 6}, extra);
    EXPECT_EQ(t.margin, std::min(256u + 128u * step, 1536u)) << step;
    last = t.margin;
    extra = t.extra_margin + 128;
  }
  EXPECT_EQ(last, 1536u);
}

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
  EXPECT_EQ(t.margin, 256u);
  EXPECT_EQ(t.extra_margin, 0);
}

struct LimitCase {
  uint32_t ring_frames;
  uint32_t quantum;
  uint32_t limit;
};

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
  EXPECT_EQ(roomy.target_low, 512u);
}

}  // namespace
