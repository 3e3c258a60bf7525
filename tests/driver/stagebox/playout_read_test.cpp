/*
 * Plays a simulated stagebox against a simulated IO buffer and checks what the playout's read side
 * returns, counts and reports. Most cases bring the rig to steady streaming, disturb the arrivals
 * or note a host gap, then compare the output's signal indices, the counters and the event list. A
 * cycle delivers the given frames before it reads one IO buffer, so a read finds what the last one
 * left plus the new arrivals, while level() tells what remains afterwards. The levels are judged
 * against three rising marks: the setpoint, the trim threshold and the flush threshold. Events are
 * drained before a disturbance where the exact list matters, and the level servo is also driven
 * directly, without a rig.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/audio/event_record.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_rig.h"

namespace {

using kel::driver::EventRecord;
using kel::driver::MarginPair;
using kel::driver::StageboxInputPlayout;
using kel::driver::StartTraceRecord;
using kel::test::FakeIo;
using kel::test::PlayoutRig;
using kel::test::take_events;

// Reduces events to their kinds, in order, so that one comparison catches a missing, extra or
// misplaced event. The values are checked separately.
std::vector<uint16_t> kinds(const std::vector<EventRecord>& events) {
  std::vector<uint16_t> out;
  for (const EventRecord& e : events) out.push_back(e.kind);
  return out;
}

// Nothing has arrived yet, so the size is taken from what the read asks for and not from what it
// gets.
TEST(PlayoutRead, PowerOfTwoIoSizeIsAdoptedOnTheFirstRead) {
  PlayoutRig rig(2, 16, 128);
  rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().host_frames(), 128u);
}

// 96 is no power of two: the first read only makes it a candidate, and host_frames() stays 0 until
// a second read of the same size confirms it.
TEST(PlayoutRead, OtherIoSizesNeedTwoConsecutiveReads) {
  PlayoutRig rig(2, 16, 96);
  rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().host_frames(), 0u);
  EXPECT_EQ(rig.p.reader().host_frames_candidate(), 96u);
  rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().host_frames(), 96u);
}

// 8192 is a power of two, yet it does not even become a candidate. Three reads are one more than
// an odd size needs, so a late adoption would show.
TEST(PlayoutRead, IoSizesAbove4096AreNeverAdopted) {
  PlayoutRig rig(2, 16, 8192);
  for (int i = 0; i < 3; ++i) rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().host_frames(), 0u);
  EXPECT_EQ(rig.p.reader().host_frames_candidate(), 0u);
}

// The reads still ask for 256 frames. The noted cycle of 512 wins over the read size, and the
// quantum follows it.
TEST(PlayoutRead, TheIoCycleHintCountsAsTheIoSize) {
  PlayoutRig rig(2, 16, 256);
  rig.p.note_io_cycle_frames(512);
  rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().host_frames(), 512u);
  EXPECT_EQ(rig.p.reader().quantum(), 512u);
}

// The buffer's layout depends on the channel count, so a reader with 2 channels must get 0 frames
// from a ring of 4. The refused read also consumes nothing: all 512 frames stay queued.
TEST(PlayoutRead, AReadWithAnotherChannelCountGivesNothing) {
  PlayoutRig rig(4, 64, 256);
  rig.box.send_frames(rig.p, 512);
  FakeIo wrong(256, 2);
  EXPECT_EQ(wrong.read(rig.p), 0u);
  EXPECT_EQ(rig.level(), 512u);
}

TEST(PlayoutRead, AfterAStartRequestReadsAreSilentUntilTheSetpointThenAlignOnce) {
  PlayoutRig rig(4, 64, 256);
  rig.box.send_frames(rig.p, 192);  // stale audio from before the start
  rig.p.arm_start_trace();
  // A silent read still reports a full buffer of 256 frames, unlike a short read. This first one
  // also discards the 192 stale frames, which leaves the level at 0.
  EXPECT_EQ(rig.io.read(rig.p), 256u);
  EXPECT_TRUE(rig.io.all_zero(256));
  EXPECT_EQ(rig.level(), 0u);
  EXPECT_EQ(rig.p.reader().target_low(), 640u);
  // 320 queued frames are under the setpoint of 640, so the read is silent and consumes none of
  // them. They count toward the next read: 320 + 384 = 704.
  EXPECT_EQ(rig.cycle(320), 256u);
  EXPECT_TRUE(rig.io.all_zero(256));
  EXPECT_EQ(rig.p.counters().start_alignments.load(), 0u);
  // 704 frames queued: 64 above the setpoint are dropped once.
  EXPECT_EQ(rig.cycle(384), 256u);
  EXPECT_EQ(rig.p.counters().start_alignments.load(), 1u);
  // The signal counts on from the 192 discarded stale frames, and the alignment drops 64 more, so
  // the first audible frame is number 256.
  EXPECT_EQ(rig.io.index(0), 192 + 64);
  EXPECT_TRUE(rig.io.consecutive(0, 256));
  EXPECT_FALSE(rig.p.reader().priming());
  // The alignment left exactly the setpoint, and the read took one buffer of it: 640 - 256 = 384.
  EXPECT_EQ(rig.level(), 384u);
  // No second alignment while streaming.
  EXPECT_EQ(rig.cycle(512), 256u);
  EXPECT_EQ(rig.p.counters().start_alignments.load(), 1u);
}

// Without a start request the 64 queued frames are handed out at once and the rest of the buffer
// is left untouched. The event's value is the number of missing frames, 256 - 64 = 192. No episode
// opens, because playout has not started yet.
TEST(PlayoutRead, WithoutAStartRequestPrimingPassesShortReadsThrough) {
  PlayoutRig rig(4, 64, 256);
  EXPECT_EQ(rig.cycle(64), 64u);
  EXPECT_TRUE(rig.io.consecutive(0, 64));
  EXPECT_EQ(rig.io.at(64, 0), FakeIo::kUntouched);
  const auto events = take_events(rig.p);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kel::driver::kEventInputUnderrun);
  EXPECT_EQ(events[0].value, 192u);
  EXPECT_FALSE(rig.p.reader().started());
  EXPECT_FALSE(rig.p.reader().underrun_episode());
}

TEST(PlayoutRead, SteadyPlayoutWithJitteryArrivalsDeliversEveryFrameOnce) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  // The last buffer of the warm-up is still in the fake IO, so its final frame tells which one
  // must come next. The signal index wraps at 8192, hence the modulo in the comparison.
  int64_t expected = rig.io.index(255) + 1;
  // Eight entries add up to 32 blocks, or 2048 frames, just what eight reads take. The level
  // before a read moves between 576 and 768 frames: it dips under the setpoint for single reads
  // and touches the trim threshold without passing it, so nothing may be cut.
  const uint32_t blocks[] = {4, 3, 5, 4, 6, 2, 4, 4};
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(rig.cycle(uint64_t(blocks[i % 8]) * 64), 256u) << i;
    ASSERT_TRUE(rig.io.consecutive(0, 256)) << i;
    ASSERT_EQ(rig.io.index(0), expected % 8192) << i;
    expected += 256;
  }
  const auto& c = rig.p.counters();
  // The counters are unsigned, so a sum of 0 shows that none of the three has moved.
  EXPECT_EQ(c.drift_trims.load() + c.underrun_rebases.load() + c.host_skipped_frames_playout.load(), 0u);
  EXPECT_TRUE(rig.p.ring_level_valid());
  EXPECT_EQ(rig.p.ring_setpoint(), 640u);
  EXPECT_NEAR(rig.p.ring_level(), 640.0, 64.0);
}

// Packets of 8 frames allow the uneven arrival of 72. Once the episode is open, reads return 0 and
// keep what is queued until the setpoint is reached: 256, then 512, then 768 frames, of which the
// rebase drops 128.
TEST(PlayoutRead, AShortReadOpensAnEpisodeAndARebaseEndsIt) {
  PlayoutRig rig(4, 8, 256);
  rig.start_streaming();
  ASSERT_EQ(rig.level(), 384u);
  take_events(rig.p);
  EXPECT_EQ(rig.cycle(0), 256u);  // 384 queued
  EXPECT_EQ(rig.cycle(72), 200u);  // 128 + 72 queued
  EXPECT_TRUE(rig.p.reader().underrun_episode());
  EXPECT_TRUE(rig.p.reader().growth_deferred());
  EXPECT_EQ(rig.cycle(256), 0u);
  EXPECT_EQ(rig.io.at(0, 0), FakeIo::kUntouched);
  EXPECT_EQ(rig.cycle(256), 0u);
  // 768 queued: rebase to 640, faded in.
  EXPECT_EQ(rig.cycle(256), 256u);
  EXPECT_FALSE(rig.p.reader().underrun_episode());
  EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 1u);
  EXPECT_EQ(rig.p.counters().margin_growths.load(), 0u);  // one read of 256 frames already lasts > 4 ms
  EXPECT_EQ(rig.level(), 384u);
  EXPECT_LT(std::fabs(rig.io.at(0, 1)), 0.01f);
  // The fade-in alters the first samples, so unaltered signal is expected only from frame 32 on.
  EXPECT_TRUE(rig.io.consecutive(32, 256));
  const auto events = take_events(rig.p);
  ASSERT_EQ(kinds(events), (std::vector<uint16_t>{kel::driver::kEventInputUnderrun, kel::driver::kEventRebase}));
  // The underrun reports the 56 frames missing from the short read (256 - 200). The rebase reports
  // 3, the short read plus the two that waited.
  EXPECT_EQ(events[0].value, 56u);
  EXPECT_EQ(events[1].value, 3u);
}

// No read runs short here. The level before each read stays at 384, under the setpoint, and the
// eighth low read in a row makes the playout wait to refill. The 384 frames it holds back plus 256
// new ones make exactly 640, so the rebase after one waiting read has nothing to drop. That is why
// the list holds a rebase of value 1 and no underrun.
TEST(PlayoutRead, EightLowReadsOpenAnEpisodeWithoutGrowth) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  take_events(rig.p);
  EXPECT_EQ(rig.cycle(0), 256u);  // the level now sits one quantum below the setpoint
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rig.cycle(256), 256u) << i;
    EXPECT_EQ(rig.p.reader().low_reads(), uint32_t(i + 2)) << i;
  }
  EXPECT_FALSE(rig.p.reader().underrun_episode());
  EXPECT_EQ(rig.cycle(256), 0u);  // the eighth low read opens the episode and waits
  EXPECT_TRUE(rig.p.reader().underrun_episode());
  EXPECT_EQ(rig.cycle(256), 256u);
  EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 1u);
  EXPECT_EQ(rig.p.counters().margin_growths.load(), 0u);
  const auto events = take_events(rig.p);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kel::driver::kEventRebase);
  EXPECT_EQ(events[0].value, 1u);
}

// A limit of 0 ms turns deferral off, so the short read itself grows the margin from 384 to 512,
// and the event carries the new margin. The setpoint follows at the next read: 256 + 512 = 768.
TEST(PlayoutRead, WithoutDeferralEveryEpisodeGrowsTheMarginAtItsFirstShortRead) {
  PlayoutRig rig(4, 64, 256);
  rig.p.tuning().set_grow_only_below_ms(0);
  rig.start_streaming();
  take_events(rig.p);
  EXPECT_EQ(rig.cycle(0), 256u);
  EXPECT_EQ(rig.cycle(0), 128u);
  EXPECT_EQ(rig.p.counters().margin_growths.load(), 1u);
  const auto events = take_events(rig.p);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, kel::driver::kEventMarginGrowth);
  EXPECT_EQ(events[1].value, 512u);
  rig.cycle(256);  // applies the new margin
  EXPECT_EQ(rig.p.reader().margin(), 512u);
  EXPECT_EQ(rig.p.reader().target_low(), 768u);
}

// An episode lasts for the short read that opens it plus extra_waits reads that return nothing.
struct DeferralCase {
  uint32_t extra_waits;
  uint64_t growths;
};

// One read of 64 frames lasts 1.33 ms. One extra wait makes an episode of two reads, 2.67 ms,
// which grows the margin. Two extra waits make three reads, exactly 4 ms, which no longer counts
// as below the limit.
TEST(PlayoutRead, DeferredGrowthAtIoSize64NeedsAShortEpisode) {
  // 48 kHz, 4 ms: an episode of at most 2 short or waiting reads grows, a longer one does not.
  const DeferralCase cases[] = {{0, 1}, {1, 1}, {2, 0}, {4, 0}};
  for (const DeferralCase& c : cases) {
    PlayoutRig rig(2, 16, 64);
    rig.start_streaming();
    ASSERT_EQ(rig.p.reader().target_low(), 160u);
    ASSERT_EQ(rig.level(), 96u);
    EXPECT_EQ(rig.cycle(0), 64u);
    EXPECT_EQ(rig.cycle(0), 32u);  // short: the episode opens, growth deferred
    ASSERT_TRUE(rig.p.reader().growth_deferred());
    for (uint32_t i = 0; i < c.extra_waits; ++i) EXPECT_EQ(rig.cycle(16), 0u);
    // Refill to the setpoint at once; a grown margin may ask for one more cycle.
    rig.cycle(160 - rig.level());
    // Bounds the loop that follows, so that a playout that never resumes fails the test and does
    // not hang it.
    uint32_t reads = 0;
    while (rig.cycle(64) == 0) ASSERT_LT(++reads, 10u);
    EXPECT_EQ(rig.p.counters().margin_growths.load(), c.growths) << c.extra_waits;
    EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 1u);
    EXPECT_FALSE(rig.p.reader().growth_deferred());
  }
}

// grow_margin() takes effect at the next read, so the margin is checked after a cycle. Twenty
// requests run into the pair's maximum of 1536, which gives the setpoint 1536 + 256 = 1792. A
// start request discards the growth, again at the next read, and the margin is back at 512.
TEST(PlayoutRead, MarginGrowthStopsAtThePairMaximumAndAStartRequestRestartsIt) {
  PlayoutRig rig(4, 64, 256);
  rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
  rig.start_streaming();
  EXPECT_EQ(rig.p.reader().margin(), 512u);
  for (int i = 0; i < 20; ++i) rig.p.grow_margin();
  rig.cycle(256);
  EXPECT_EQ(rig.p.reader().margin(), 1536u);
  EXPECT_EQ(rig.p.reader().target_low(), 1792u);
  rig.p.arm_start_trace();
  rig.io.read(rig.p);
  EXPECT_EQ(rig.p.reader().margin(), 512u);
}

// 960 queued frames are 320 above the setpoint, but the gap owes only 300, so 20 surplus frames
// stay. 300 is no multiple of the 64-frame packet: the drop is counted in frames, not packets.
TEST(PlayoutRead, AHostGapDropsUpToItsFramesAboveTheSetpoint) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  take_events(rig.p);
  const int64_t next = rig.io.index(255) + 1;
  rig.p.note_input_gap(300);
  EXPECT_EQ(rig.cycle(256 + 320), 256u);  // 960 queued
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 300u);
  EXPECT_EQ(rig.io.index(0), (next + 300) % 8192);
  EXPECT_EQ(rig.p.reader().skip_pending(), 0u);
  const auto events = take_events(rig.p);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kel::driver::kEventHostSkip);
  EXPECT_EQ(events[0].value, 300u);
}

// The drop stops at the setpoint. 768 queued frames allow 128 of the 300 and leave 172 pending.
// The next read finds 704, takes 64 more and leaves 108. These stay owed while the level has no
// surplus.
TEST(PlayoutRead, AHostGapLargerThanTheSurplusWaitsForMoreSurplus) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  rig.p.note_input_gap(300);
  rig.cycle(256 + 128);  // 128 above the setpoint
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 128u);
  EXPECT_EQ(rig.p.reader().skip_pending(), 172u);
  rig.cycle(256 + 64);
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 192u);
  // After 8 full reads the rest is held for frames arriving late; one read above the setpoint drops nothing.
  for (int i = 0; i < 8; ++i) rig.cycle(256);
  EXPECT_EQ(rig.p.reader().skip_pending(), 108u);
  EXPECT_NE(rig.p.reader().skip_hold_reads(), 0u);
  rig.cycle(256 + 64);
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 192u);
}

// One step of a history of host gaps and box arrivals: before each of its reads the box delivers
// arrive frames (alternating with alternate when that is set); a gap is noted before its first read.
struct SkipStep {
  // The defaults describe an undisturbed read: no gap, and as many frames arriving as the read
  // takes, so the level holds.
  uint32_t gap = 0;
  uint32_t arrive = 256;
  uint32_t alternate = 0;
  uint32_t reads = 1;
};

struct SkipHistoryCase {
  const char* name;
  std::vector<SkipStep> steps;
  uint32_t surplus;  // the level above the setpoint before a read, once the history has settled
  uint64_t dropped;  // host_skipped_frames_playout
};

// Arrivals are written as the steady 256 plus or minus the change. With the receive side held up,
// the level first sinks by 128, so of the later 384 extra frames 128 refill it and 256 are
// dropped. In the first wobble case the level swings between 128 and 192 above the setpoint, and
// only the lasting 128 go. Its 39 reads end on a low one, as do the 100 reads of the next case, so
// the steady reads afterwards start from the low side of the swing.
const SkipHistoryCase kSkipHistoryCases[] = {
    {.name = "a gap whose frames are there at the next read",
     .steps = {{.gap = 512, .arrive = 256 + 512}},
     .surplus = 0,
     .dropped = 512},
    {.name = "a gap whose frames arrive after its countdown",
     .steps = {{.gap = 512}, {.reads = 11}, {.arrive = 256 + 512}},
     .surplus = 0,
     .dropped = 512},
    {.name = "a gap while the receive side is held up too, its backlog arriving after the countdown",
     .steps = {{.gap = 256, .arrive = 128}, {.reads = 11}, {.arrive = 128 + 256 + 256}},
     .surplus = 0,
     .dropped = 256},
    {.name = "a cluster of gaps whose last two packets arrive after the countdown",
     .steps = {{.gap = 1280, .arrive = 256 + 1280},
               {.reads = 2},
               {.gap = 1024, .arrive = 256 + 1024},
               {.reads = 3},
               {.gap = 1280, .arrive = 256 + 1280},
               {.gap = 1280, .arrive = 256 + 1152},
               {.reads = 11},
               {.arrive = 256 + 128}},
     .surplus = 0,
     .dropped = 4864},
    {.name = "a gap whose frames arrive in parts, before and after its countdown",
     .steps =
         {{.gap = 768, .arrive = 256 + 256}, {.reads = 9}, {.arrive = 256 + 256}, {.reads = 20}, {.arrive = 256 + 256}},
     .surplus = 0,
     .dropped = 768},
    {.name = "late frames fewer than the gap owes are dropped only down to the setpoint",
     .steps = {{.gap = 512}, {.reads = 11}, {.arrive = 256 + 192}},
     .surplus = 0,
     .dropped = 192},
    {.name = "late frames on a level that wobbles by a packet are dropped down to its lowest of eight reads",
     .steps = {{.gap = 512},
               {.reads = 11},
               {.arrive = 256 + 128 + 64},
               {.arrive = 256 - 64, .alternate = 256 + 64, .reads = 39}},
     .surplus = 0,
     .dropped = 128},
    {.name = "a gap whose frames never arrive leaves a level that wobbles by a packet alone",
     .steps = {{.gap = 512}, {.reads = 11}, {.arrive = 256 + 64, .alternate = 256 - 64, .reads = 100}},
     .surplus = 0,
     .dropped = 0},
    {.name = "frames arriving after the hold are left to the trims",
     .steps = {{.gap = 512}, {.reads = 11 + kel::driver::PlayoutReader::kSkipHoldReads}, {.arrive = 256 + 512}},
     .surplus = 512,
     .dropped = 0},
};

// The invariant behind all these histories is that a late drop may remove surplus but must not
// push a read under the setpoint or make one run short.
TEST(PlayoutRead, FramesAHostGapOwesAreDroppedWhenTheyArriveButNeverBelowTheSetpoint) {
  for (const SkipHistoryCase& c : kSkipHistoryCases) {
    SCOPED_TRACE(c.name);
    PlayoutRig rig(18, 64, 256);
    rig.p.tuning().set_box_margin_pair(MarginPair{4, 6});
    rig.start_streaming(40);
    const uint32_t low = rig.p.reader().target_low();
    for (const SkipStep& step : c.steps) {
      if (step.gap != 0) rig.p.note_input_gap(step.gap);
      for (uint32_t i = 0; i < step.reads; ++i) {
        const uint32_t arrive = step.alternate != 0 && i % 2 == 1 ? step.alternate : step.arrive;
        ASSERT_EQ(rig.cycle(arrive), 256u) << i;
      }
    }
    // Starts at the ring's capacity, which no level exceeds, so the first read sets the real
    // minimum.
    uint32_t lowest = rig.p.ring().capacity_frames();
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(rig.cycle(256), 256u);
      // The read has already taken its 256 frames. Adding them back gives the level it worked
      // with, after any cut.
      lowest = std::min(lowest, rig.level() + 256u);
    }
    EXPECT_EQ(rig.level() + 256u, low + c.surplus);
    EXPECT_GE(lowest, low);
    EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), c.dropped);
    EXPECT_EQ(rig.p.counters().drift_flushes.load(), 0u);
    EXPECT_EQ(rig.p.counters().underrun_rebases.load(), 0u);
  }
}

// The flush takes 1408 frames down to 640 and remembers the 768 it cut as credit. Without that
// credit a gap reported afterwards would drop the same lost time twice. Here the gap finds no
// surplus, so all 300 frames come out of the credit: 768 - 300 = 468.
TEST(PlayoutRead, AFlushCutsToTheSetpointAndCreditsAFollowingHostGap) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  take_events(rig.p);
  EXPECT_EQ(rig.cycle(256 + 768), 256u);  // 1408 queued, above the flush threshold 1280
  EXPECT_EQ(rig.p.counters().drift_flushes.load(), 1u);
  EXPECT_EQ(rig.p.counters().drift_trims.load(), 1u);
  EXPECT_EQ(rig.p.reader().skip_credit(), 768u);
  EXPECT_EQ(rig.level(), 640u - 256u);
  EXPECT_LT(std::fabs(rig.io.at(0, 1)), 0.01f);  // faded in
  const auto events = take_events(rig.p);
  ASSERT_EQ(events.size(), 1u);
  // Value 1 marks a flush. The crossfade trims report the same event kind with value 0.
  EXPECT_EQ(events[0].kind, kel::driver::kEventTrim);
  EXPECT_EQ(events[0].value, 1u);
  // The host reports the gap the flush already covered: nothing more is dropped.
  rig.p.note_input_gap(300);
  rig.cycle(256);
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 0u);
  EXPECT_EQ(rig.p.reader().skip_credit(), 468u);
  EXPECT_EQ(rig.p.reader().skip_pending(), 0u);
}

// Frames really queued above the setpoint are dropped before the credit is used. Of the gap of
// 1000, the 320 surplus frames go first and the other 680 are paid from the credit, which leaves
// 704 - 680 = 24.
TEST(PlayoutRead, FlushCreditCoversOnlyWhatItCut) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  rig.cycle(256 + 704);  // 1344 queued: 704 cut
  ASSERT_EQ(rig.p.reader().skip_credit(), 704u);
  rig.p.note_input_gap(1000);
  rig.cycle(256 + 320);  // 320 above the setpoint: 680 credited, 320 dropped
  EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), 320u);
  EXPECT_EQ(rig.p.reader().skip_credit(), 24u);
}

// Disturbances after which a cut to the setpoint lands while more of the same burst is still on its
// way (a receive backlog draining after a stall of the audio server and the receive thread).
struct BurstCase {
  const char* name;
  void (*disturb)(PlayoutRig&);
  uint64_t flushes_at_least;
  uint64_t host_skipped;
};

const BurstCase kBurstCases[] = {
    {.name = "host gaps of 768 and 512 settled, then a stall too long to report whose backlog a flush cuts into",
     .disturb =
         [](PlayoutRig& rig) {
           // The extra frames arrive together with the gap that owes them, so the host skip takes
           // precisely these. 768 here and 512 below make the expected 1280, and what the flush
           // cuts later must not be added to it.
           rig.box.send_frames(rig.p, 768);
           rig.p.note_input_gap(768);
           rig.cycle(256);
           for (int i = 0; i < 5; ++i) rig.cycle(256);
           rig.box.send_frames(rig.p, 512);
           rig.p.note_input_gap(512);
           rig.cycle(256);
           for (int i = 0; i < 30; ++i) rig.cycle(256);
           rig.cycle(1792 - 448);            // above the flush threshold: cut to the setpoint
           rig.box.send_frames(rig.p, 448);  // the rest of the backlog
         },
     .flushes_at_least = 1,
     .host_skipped = 1280},
    {.name = "a host gap reported after a flush whose frames come a read later",
     .disturb =
         [](PlayoutRig& rig) {
           rig.cycle(256 + 1024);  // flushed; its cut is credited against a following gap
           rig.p.note_input_gap(512);
           rig.cycle(256);  // nothing above the setpoint yet: the gap is all credited
           rig.box.send_frames(rig.p, 512);
         },
     .flushes_at_least = 1,
     .host_skipped = 0},
    {.name = "reads run dry, then a rebase cuts into the refill",
     .disturb =
         [](PlayoutRig& rig) {
           // Nothing is sent, so the ring drains: one full read, then a short one that ends the
           // loop and opens the episode.
           while (rig.io.read(rig.p) == 256) {
           }
           rig.io.read(rig.p);                           // waits
           rig.cycle(rig.p.reader().target_low() + 64);  // rebase
           rig.box.send_frames(rig.p, 576);              // the rest of the refill
         },
     .flushes_at_least = 0,
     .host_skipped = 0},
};

// Each disturbance leaves several hundred frames still queued after its cut. The first read below
// must remove them in one go, or they would remain as lasting delay that the crossfade trims wear
// down only slowly.
TEST(PlayoutRead, ACutToTheSetpointAlsoTakesTheRestOfItsBurst) {
  for (const BurstCase& c : kBurstCases) {
    SCOPED_TRACE(c.name);
    PlayoutRig rig(18, 64, 256);
    rig.start_streaming(40);
    const uint32_t low = rig.p.reader().target_low();
    const uint32_t trim = rig.p.reader().target_trim();
    c.disturb(rig);
    // From the next read on the ring holds its setpoint again, without crossfade trims.
    uint32_t highest = 0;
    uint32_t lowest = rig.p.ring().capacity_frames();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(rig.cycle(256), 256u);
      highest = std::max(highest, rig.level() + 256u);
      lowest = std::min(lowest, rig.level() + 256u);
    }
    // With the highest and the lowest level both equal to the setpoint, all 20 reads started
    // exactly there, including the first one after the disturbance.
    EXPECT_EQ(highest, low);
    EXPECT_EQ(lowest, low);
    EXPECT_LE(highest, trim);
    EXPECT_EQ(rig.p.counters().drift_crossfades.load(), 0u);
    EXPECT_GE(rig.p.counters().drift_flushes.load(), c.flushes_at_least);
    EXPECT_EQ(rig.p.counters().host_skipped_frames_playout.load(), c.host_skipped);
  }
}

// A cut opens a watch of eight reads. Within it a surplus of 192 frames, far too small for a
// normal flush, is cut at once. That second cut opens a new watch, so another eight reads must
// pass before the same surplus is left in place.
TEST(PlayoutRead, OnlyTheEightReadsAfterACutWatchForTheRestOfItsBurst) {
  PlayoutRig rig(18, 64, 256);
  rig.start_streaming(40);
  const uint32_t low = rig.p.reader().target_low();
  rig.cycle(256 + 1024);  // flushed
  ASSERT_EQ(rig.p.counters().drift_flushes.load(), 1u);
  for (int i = 0; i < 7; ++i) rig.cycle(256);
  EXPECT_EQ(rig.p.reader().burst_watch_reads(), 1u);
  rig.cycle(256 + 192);  // the eighth read: cut again, to the setpoint
  EXPECT_EQ(rig.p.counters().drift_flushes.load(), 2u);
  EXPECT_EQ(rig.p.reader().skip_credit(), 1024u + 192u);  // both cuts credited
  EXPECT_EQ(rig.level() + 256u, low);
  for (int i = 0; i < 8; ++i) rig.cycle(256);
  EXPECT_EQ(rig.p.reader().burst_watch_reads(), 0u);
  rig.cycle(256 + 192);  // past the watch: left to the trims as before
  EXPECT_EQ(rig.p.counters().drift_flushes.load(), 2u);
  EXPECT_EQ(rig.level() + 256u, low + 192u);
}

// 17 packets of 8 frames lift the level before each read to 384 + 136 + 256 = 776, which is 8
// above the trim threshold. Three trims in 480 reads bring it down to 773, still above, so the
// pace holds throughout.
TEST(PlayoutRead, JustAboveTheTrimThresholdOneFrameGoesEvery160Reads) {
  PlayoutRig rig(4, 8, 256);
  rig.start_streaming();
  ASSERT_EQ(rig.p.reader().target_trim(), 768u);
  rig.box.send_frames(rig.p, 136);  // the level before each read is now 776
  for (int i = 0; i < 159; ++i) ASSERT_EQ(rig.cycle(256), 256u);
  EXPECT_EQ(rig.p.counters().drift_crossfades.load(), 0u);
  EXPECT_EQ(rig.cycle(256), 256u);
  EXPECT_EQ(rig.p.counters().drift_crossfades.load(), 1u);
  EXPECT_EQ(rig.level(), 776u - 256u - 1u);
  for (int i = 0; i < 320; ++i) rig.cycle(256);
  EXPECT_EQ(rig.p.counters().drift_crossfades.load(), 3u);
  EXPECT_EQ(rig.p.counters().drift_trims.load(), 3u);
  const auto events = take_events(rig.p);
  int trims = 0;
  for (const auto& e : events)
    if (e.kind == kel::driver::kEventTrim) {
      EXPECT_EQ(e.value, 0u);
      ++trims;
    }
  EXPECT_EQ(trims, 3);
}

// A level that packet arrivals move up and down by a few packets between reads: the reads before
// which it stands above and under the trim threshold alternate.
struct WobbleCase {
  const char* name;
  uint32_t above;  // frames above the trim threshold on the high reads
  uint32_t under;  // frames under it on the low reads
  uint64_t crossfades_at_least;
  uint64_t crossfades_at_most;
};

// High and low reads alternate, so the average lies at (40 - 24) / 2 = 8 frames above the
// threshold in the first case and 8 under it in the second. Half of the reads are high ones, so
// 320 reads contain 160 of them; the upper bound is 2000 / 320 + 1 = 7 crossfades.
const WobbleCase kWobbleCases[] = {
    {.name = "above the trim threshold on average, though every other read finds it under",
     .above = 40,
     .under = 24,
     .crossfades_at_least = 1,
     .crossfades_at_most = 2000 / 320 + 1},
    {.name = "under the trim threshold on average, though every other read finds it above",
     .above = 24,
     .under = 40,
     .crossfades_at_least = 0,
     .crossfades_at_most = 0},
};

TEST(PlayoutRead, ALastingSurplusAboveTheTrimThresholdIsTrimmedThoughSomeReadsFindItUnder) {
  for (const WobbleCase& c : kWobbleCases) {
    SCOPED_TRACE(c.name);
    PlayoutRig rig(4, 8, 256);
    rig.start_streaming();
    const uint32_t setpoint = rig.p.reader().target_low();
    const uint32_t high = rig.p.reader().target_trim() + c.above;
    const uint32_t swing = c.above + c.under;
    for (uint32_t i = 0; i < 2000; ++i) {
      // The first read finds the level high, then low and high by turns.
      uint32_t arrive = i % 2 == 1 ? 256 - swing : 256 + swing;
      // Streaming left the setpoint minus one buffer, so this arrival lifts the level to the high
      // mark. In the first case 384 + 424 = 808, then 552 + 192 = 744, then 488 + 320 = 808 again.
      if (i == 0) arrive = 256 + high - setpoint;
      ASSERT_EQ(rig.cycle(arrive), 256u) << i;
    }
    EXPECT_GE(rig.p.counters().drift_crossfades.load(), c.crossfades_at_least);
    EXPECT_LE(rig.p.counters().drift_crossfades.load(), c.crossfades_at_most);
    EXPECT_EQ(rig.p.counters().drift_flushes.load(), 0u);
  }
}

// With a margin of 0 the setpoint is the IO size itself, and the start leaves the ring empty. 800
// lies between twice the trim threshold, 768, and the flush threshold, 896, so the level falls by
// one frame per read: 32 reads bring it from 800 to 768, where the fast pace ends.
TEST(PlayoutRead, AboveTwiceTheTrimThresholdEveryReadCrossfadesOneFrame) {
  PlayoutRig rig(4, 8, 256);
  rig.p.tuning().set_box_margin_pair(MarginPair{0, 6});
  rig.start_streaming();
  // Setpoint 256, trim 384, flush 896.
  ASSERT_EQ(rig.p.reader().target_low(), 256u);
  ASSERT_EQ(rig.p.reader().target_trim(), 384u);
  ASSERT_EQ(rig.p.reader().target_flush(), 896u);
  ASSERT_EQ(rig.level(), 0u);
  rig.box.send_frames(rig.p, 800 - 256);  // the level before the next read: 800
  uint32_t reads = 0;
  while (rig.level() + 256 > 2 * 384) {
    ASSERT_EQ(rig.cycle(256), 256u);
    ++reads;
    ASSERT_EQ(rig.p.counters().drift_crossfades.load(), reads);
  }
  EXPECT_EQ(reads, 800u - 768u);
  EXPECT_EQ(rig.p.counters().drift_flushes.load(), 0u);
}

TEST(PlayoutRead, CrossfadeTrimKeepsTheOutputContinuousAroundTheRemovedFrame) {
  PlayoutRig rig(1, 8, 64);
  rig.p.tuning().set_box_margin_pair(MarginPair{0, 6});
  rig.start_streaming();
  const uint32_t trim = rig.p.reader().target_trim();
  // Fills the ring to at least one frame above twice the trim threshold, so that the very next
  // read has to crossfade.
  rig.box.send_frames(rig.p, 2 * trim + 1 - rig.level());
  ASSERT_EQ(rig.io.read(rig.p), 64u);
  ASSERT_EQ(rig.p.counters().drift_crossfades.load(), 1u);
  // The first and last frames are untouched; in between one frame is gone and steps stay small.
  const int64_t a = rig.io.index(0);
  // 64 output frames use up 65 input frames, so the last one is a + 64 and not a + 63. A valid
  // index at both ends also shows that the blend leaves them unaltered.
  EXPECT_EQ(rig.io.index(63), (a + 64) % 8192);
  for (size_t i = 1; i < 64; ++i) EXPECT_LT(std::fabs(rig.io.at(i, 0) - rig.io.at(i - 1, 0)), 2.5f / 16384) << i;
}

// Two playouts get the same error with opposite signs, 60 frames above and below 640, and must end
// with mirrored integrals. 24064 frames are 94 updates of 256, so updates 94 to 100 make the 7
// steps, about 56 ppb in all.
TEST(PlayoutRead, TheServoIntegratesTowardTheLevelError) {
  StageboxInputPlayout above(2, 64, 1500);
  above.tuning().set_sample_rate(48000);
  StageboxInputPlayout below(2, 64, 1500);
  below.tuning().set_sample_rate(48000);
  for (int i = 0; i < 100; ++i) {
    above.update_level(700, 256, 640);
    below.update_level(580, 256, 640);
  }
  EXPECT_TRUE(above.ring_level_valid());
  // Valid from 24064 frames on: 7 steps of 60 frames x 25 ppb/frame-s x 256/48000 s.
  EXPECT_NEAR(above.ring_integral_ppb(), 7 * 60 * 25 * 256.0 / 48000, 1e-9);
  EXPECT_NEAR(below.ring_integral_ppb(), -7 * 60 * 25 * 256.0 / 48000, 1e-9);
  EXPECT_DOUBLE_EQ(above.ring_level(), 700.0);
  EXPECT_EQ(above.ring_setpoint(), 640u);
}

// The error of 60000 frames is far too large for the limit of 100 ppb, so after 1000 updates the
// result must be the limit itself. The last return value shows that the level was valid by then.
TEST(PlayoutRead, TheServoIntegralIsLimited) {
  StageboxInputPlayout p(2, 64, 1500);
  p.tuning().set_ring_max_integral_ppb(100);
  bool valid = false;
  for (int i = 0; i < 1000; ++i) valid = p.update_level(60000, 4096, 0);
  EXPECT_TRUE(valid);
  EXPECT_DOUBLE_EQ(p.ring_integral_ppb(), 100.0);
}

// One extra block gives 704 frames before each read, under the trim threshold of 768. No trim
// removes the surplus, so the servo sees a steady error of 64 frames.
TEST(PlayoutRead, TheServoFollowsTheRingThroughReads) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  // A level held one block above the setpoint pushes the integral up.
  rig.box.send_frames(rig.p, 64);
  for (int i = 0; i < 1000; ++i) rig.cycle(256);
  EXPECT_TRUE(rig.p.ring_level_valid());
  EXPECT_NEAR(rig.p.ring_level(), 704.0, 1.0);
  EXPECT_GT(rig.p.ring_integral_ppb(), 0.0);
}

// The first read discards what was queued before it and records 0 available frames. The next two
// find 16 and 32, under the setpoint of 40, and the fourth finds 48 and aligns by dropping 8. From
// then on 24 left over plus 16 new frames make 40 at each read, as the last record shows.
TEST(PlayoutRead, TheStartTraceIsHandedOverOnceAfter8192Reads) {
  PlayoutRig rig(2, 16, 16);
  std::vector<StartTraceRecord> trace;
  EXPECT_FALSE(rig.p.take_start_trace(trace));
  rig.p.arm_start_trace();
  for (int i = 0; i < 8191; ++i) rig.cycle(16);
  EXPECT_FALSE(rig.p.take_start_trace(trace));
  rig.cycle(16);
  ASSERT_TRUE(rig.p.take_start_trace(trace));
  ASSERT_EQ(trace.size(), 8192u);
  EXPECT_FALSE(rig.p.take_start_trace(trace));
  EXPECT_EQ(trace[0].flags, StartTraceRecord::kSilence);
  EXPECT_EQ(trace[0].avail, 0u);
  EXPECT_EQ(trace[0].setpoint, 40u);  // 16 + 24
  // The first read that found the setpoint aligned; none after it was silent.
  size_t align = 0;
  while (align < trace.size() && !(trace[align].flags & StartTraceRecord::kAlign)) ++align;
  ASSERT_LT(align, trace.size());
  EXPECT_EQ(trace[align].flags, StartTraceRecord::kAlign);
  for (size_t i = align + 1; i < trace.size(); ++i) ASSERT_EQ(trace[i].flags & StartTraceRecord::kSilence, 0) << i;
  EXPECT_EQ(trace.back().setpoint, 40u);
  EXPECT_EQ(trace.back().level, 40u);
  EXPECT_EQ(trace.back().avail, 40u);
}

// Reads without arrivals are recorded too, so 8192 silent ones fill the trace. Arming again
// discards the full trace that nobody took, and the next read becomes the first record of the new
// one.
TEST(PlayoutRead, ArmingWhileATraceWaitsStartsANewOne) {
  PlayoutRig rig(2, 16, 16);
  rig.p.arm_start_trace();
  for (int i = 0; i < 8192; ++i) rig.io.read(rig.p);
  EXPECT_EQ(rig.p.start_trace().state(), kel::driver::StartTrace::kFull);
  rig.p.arm_start_trace();
  rig.io.read(rig.p);
  std::vector<StartTraceRecord> trace;
  EXPECT_FALSE(rig.p.take_start_trace(trace));
  EXPECT_EQ(rig.p.start_trace().length(), 1u);
}

// The parameters are unchanged, yet configure() still empties the ring and returns to priming. The
// IO size is adopted again at the next read, as 256 is a power of two, but 64 queued frames are
// not enough to start playout.
TEST(PlayoutRead, ConfigureRestartsPrimingAndForgetsTheIoSize) {
  PlayoutRig rig(4, 64, 256);
  rig.start_streaming();
  EXPECT_FALSE(rig.p.reader().priming());
  rig.p.configure(4, 64, 1500);
  EXPECT_EQ(rig.level(), 0u);
  EXPECT_EQ(rig.p.reader().host_frames(), 0u);
  rig.cycle(64);
  EXPECT_TRUE(rig.p.reader().priming());
  EXPECT_FALSE(rig.p.reader().started());
  EXPECT_EQ(rig.p.reader().host_frames(), 256u);
}

}  // namespace
