#include <gtest/gtest.h>

#include <algorithm>

#include "driver/stagebox/playout_ring.h"
#include "driver/stagebox/playout_targets.h"
#include "tests/driver/stagebox/playout_rig.h"

namespace {

using kel::driver::MarginPair;
using kel::driver::PlayoutTargets;
using kel::test::PlayoutRig;

// The largest geometries the system lets a stagebox input run with: devices read up to 64 inputs
// (a box may announce more, and the playout itself takes any count), buffers up to 2048 frames (the
// IO follower adopts up to 4096), rates up to 192 kHz, packets of 16 to 128 frames.
struct Geometry {
  uint16_t channels;
  uint32_t io;
  uint32_t rate;
  uint16_t packet_frames;
};

const Geometry kLargest[] = {
    {18, 1024, 48000, 64},   {18, 2048, 48000, 64},   {18, 4096, 48000, 64},  {28, 2048, 96000, 64},
    {64, 256, 48000, 64},    {64, 512, 192000, 64},   {64, 1024, 192000, 64}, {64, 2048, 48000, 64},
    {64, 2048, 192000, 64},  {64, 4096, 192000, 128}, {80, 2048, 48000, 64},  {80, 16, 192000, 16},
    {64, 2048, 192000, 16},
};

std::string name(const Geometry& g) {
  return std::to_string(g.channels) + "ch x " + std::to_string(g.io) + " @" + std::to_string(g.rate) + " pf" +
         std::to_string(g.packet_frames);
}

// The setpoint the targets ask for at this geometry, with the given extra margin.
uint32_t ideal_setpoint(const Geometry& g, int64_t extra) {
  PlayoutTargets t;
  PlayoutTargets::Inputs in;
  in.packet_frames = g.packet_frames;
  in.host_frames = g.io;
  in.sample_rate = g.rate;
  in.pair = MarginPair{4, 6};
  in.extra_margin = extra;
  t.compute(in);
  return t.target_low;
}

// Plays cycles of perfect arrivals; true when each of the last `check` reads returned a whole IO
// buffer of unaltered, consecutive audio.
bool plays(PlayoutRig& rig, const Geometry& g, int cycles, int check, std::string* why) {
  for (int i = 0; i < cycles; ++i) {
    const size_t got = rig.cycle(g.io);
    if (i < cycles - check) continue;
    if (got != g.io) {
      *why = "cycle " + std::to_string(i) + " read " + std::to_string(got) + " of " + std::to_string(g.io);
      return false;
    }
    if (!rig.io.consecutive(0, got)) {
      *why = "cycle " + std::to_string(i) + " output is not the box's audio";
      return false;
    }
  }
  return true;
}

TEST(PlayoutCapacity, RingHoldsTheLargestSetpointAndTwoBuffersOfEveryAllowedGeometry) {
  for (const Geometry& g : kLargest) {
    PlayoutRig rig(g.channels, g.packet_frames, g.io, g.rate);
    const uint32_t ring = rig.p.ring().capacity_frames();
    EXPECT_GE(ring, ideal_setpoint(g, 1 << 20) + 2 * g.io) << name(g);
  }
}

TEST(PlayoutCapacity, EveryAllowedGeometryPlaysWithoutUnderrunAfterASilentStart) {
  for (const Geometry& g : kLargest) {
    PlayoutRig rig(g.channels, g.packet_frames, g.io, g.rate);
    rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
    rig.p.arm_start_trace();
    std::string why;
    EXPECT_TRUE(plays(rig, g, 40, 20, &why)) << name(g) << ": " << why;
    EXPECT_EQ(rig.p.reader().target_low(), ideal_setpoint(g, 0)) << name(g) << ": the setpoint is not cut";
    EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 0u) << name(g);
    EXPECT_FALSE(rig.p.reader().priming()) << name(g);
  }
}

TEST(PlayoutCapacity, AfterMarginGrowthAndStarvationEveryAllowedGeometryPlaysAgain) {
  for (const Geometry& g : kLargest) {
    PlayoutRig rig(g.channels, g.packet_frames, g.io, g.rate);
    rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
    rig.p.tuning().set_grow_only_below_ms(0);
    rig.p.arm_start_trace();
    std::string why;
    ASSERT_TRUE(plays(rig, g, 20, 5, &why)) << name(g) << ": " << why;
    for (int i = 0; i < 12; ++i) rig.p.grow_margin();
    // The box goes quiet for a few cycles: short reads, an underrun episode, more growth.
    for (int i = 0; i < 3; ++i) rig.io.read(rig.p);
    EXPECT_TRUE(plays(rig, g, 60, 20, &why)) << name(g) << ": " << why;
    EXPECT_EQ(rig.p.reader().target_low(), ideal_setpoint(g, 1 << 20)) << name(g);
  }
}

TEST(PlayoutCapacity, ChannelCountGrownByAConfigureGrowsTheRing) {
  kel::driver::StageboxInputPlayout p(2, 64, 1500);
  const size_t small = p.ring().capacity_samples();
  ASSERT_TRUE(p.configure(64, 64, 1500));
  EXPECT_GE(p.ring().capacity_samples(), small);
  EXPECT_GE(p.ring().capacity_frames(), kel::driver::StageboxInputPlayout::kRingFrames);
  ASSERT_TRUE(p.configure(8, 64, 1500));
  EXPECT_GE(p.ring().capacity_frames(), kel::driver::StageboxInputPlayout::kRingFrames);
}

}  // namespace
