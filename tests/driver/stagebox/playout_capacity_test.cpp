#include <gtest/gtest.h>

#include <algorithm>

#include "driver/stagebox/playout_ring.h"
#include "driver/stagebox/playout_targets.h"
#include "tests/driver/stagebox/playout_rig.h"

namespace {

using kel::driver::MarginPair;
using kel::driver::PlayoutRing;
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

uint32_t ring_frames(const Geometry& g) { return PlayoutRing::kSamples / g.channels; }

// The setpoint the targets would ask for without regard to the ring, with the given extra margin.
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

// Plays cycles of perfect arrivals; true when each of the last `check` reads returned every frame the
// ring can give (one IO buffer, or the whole ring when a buffer is larger) as unaltered, consecutive audio.
bool plays(PlayoutRig& rig, const Geometry& g, int cycles, int check, std::string* why) {
  const size_t want = std::min<size_t>(g.io, ring_frames(g));
  for (int i = 0; i < cycles; ++i) {
    const size_t got = rig.cycle(g.io);
    if (i < cycles - check) continue;
    if (got != want) {
      *why = "cycle " + std::to_string(i) + " read " + std::to_string(got) + " of " + std::to_string(want);
      return false;
    }
    if (!rig.io.consecutive(0, got)) {
      *why = "cycle " + std::to_string(i) + " output is not the box's audio";
      return false;
    }
  }
  return true;
}

TEST(PlayoutCapacity, EveryAllowedGeometryPlaysAfterASilentStart) {
  for (const Geometry& g : kLargest) {
    PlayoutRig rig(g.channels, g.packet_frames, g.io, g.rate);
    rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
    rig.p.arm_start_trace();
    std::string why;
    EXPECT_TRUE(plays(rig, g, 40, 20, &why)) << name(g) << ": " << why;
    EXPECT_LE(rig.p.reader().target_low(), ring_frames(g)) << name(g);
    EXPECT_FALSE(rig.p.reader().priming() && g.io <= ring_frames(g)) << name(g);
  }
}

TEST(PlayoutCapacity, TheUncappedSetpointWouldNotFitTheseRings) {
  // Without the cap these starts would prime silently for ever (the ring never reaches the setpoint).
  for (const Geometry& g : kLargest) {
    if (g.channels == 80 && g.io == 16) continue;  // small enough either way
    if (g.channels == 64 && g.io == 256) continue;  // fits until the margin grows
    if (g.channels == 18 && g.io == 1024) continue;
    EXPECT_GT(ideal_setpoint(g, 0), ring_frames(g)) << name(g);
  }
  // And with the margin grown to its maximum even the smaller ones would not.
  for (const Geometry& g : kLargest) {
    if (g.channels == 80 && g.io == 16) continue;
    EXPECT_GT(ideal_setpoint(g, 1 << 20), ring_frames(g)) << name(g);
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
    EXPECT_LE(rig.p.reader().target_low(), ring_frames(g)) << name(g);
  }
}

TEST(PlayoutCapacity, AGrownSetpointAboveTheRingNoLongerStrandsAnEpisode) {
  // 18 channels at 1024 frames: the grown setpoint would be 7168 frames in a ring of 3640.
  const Geometry g{18, 1024, 48000, 64};
  PlayoutRig rig(g.channels, g.packet_frames, g.io, g.rate);
  rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
  rig.p.tuning().set_grow_only_below_ms(0);
  rig.start_streaming();
  for (int i = 0; i < 12; ++i) rig.p.grow_margin();
  rig.cycle(g.io);
  EXPECT_EQ(rig.p.reader().margin(), 6144u);
  EXPECT_EQ(rig.p.reader().target_low(), 3640u - 1024u);
  rig.io.read(rig.p);
  rig.io.read(rig.p);
  rig.io.read(rig.p);
  ASSERT_TRUE(rig.p.reader().underrun_episode());
  int waits = 0;
  while (rig.cycle(g.io) == 0) ASSERT_LT(++waits, 8);
  EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 1u);
  EXPECT_EQ(rig.cycle(g.io), g.io);
}

}  // namespace
