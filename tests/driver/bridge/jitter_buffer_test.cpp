/*
 * Drives JitterBuffer with chosen arrival orders and checks what reaches the SampleRing behind it.
 * Most tests use a small rig that writes the sequence number into the samples of each block, then
 * reads the ring back as a list of sequences, with a marker for silence. The cases cover
 * reordering, loss, lateness, wrap of the 32-bit sequence, jumps that restart the stream and stray
 * blocks that must not. Further tests cover block sizes and clamping, the absence of heap
 * allocation, and counters read from a second thread during writes.
 */
#include "driver/bridge/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

// Played sequences are kept as int64_t, so -1 cannot collide with a 32-bit sequence, not even
// 0xFFFFFFFF.
constexpr int64_t S = -1;  // a silence block in a played sequence
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 2;
constexpr uint32_t kBlock = kChannels * kFrames;  // samples per block

// A jitter buffer in front of a receive ring; blocks carry their sequence so the ring's content
// can be read back as the sequence of blocks played.
class Rig {
 public:
  explicit Rig(uint32_t depth) : jb_(kChannels, kFrames, depth) { ring_.set_frame_width(kChannels); }

  void push(uint32_t sequence) {
    // The leading 1.0 tells a real block from silence, even for sequence 0. A float holds integers
    // exactly only up to 24 bits, so the sequence travels as two 16-bit halves: 0xFFFFFFFE becomes
    // 65534 and 65535.
    const float block[kBlock] = {1.0f, float(sequence & 0xFFFF), float(sequence >> 16), 0.5f};
    jb_.write(sequence, block, kBlock, ring_);
  }
  void push(std::initializer_list<uint32_t> sequences) {
    for (uint32_t s : sequences) push(s);
  }
  void push_range(uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) push(first + i);
  }

  // The blocks played since the last call: their sequences, S for silence.
  std::vector<int64_t> played() {
    std::vector<int64_t> out;
    float block[kBlock];
    while (ring_.read(block, kBlock) == kBlock) {
      if (block[0] == 0.0f) {
        out.push_back(S);
      } else {
        out.push_back(int64_t(uint32_t(block[1]) | uint32_t(block[2]) << 16));
      }
    }
    return out;
  }

  JitterBuffer& jb() { return jb_; }
  SampleRing& ring() { return ring_; }

 private:
  JitterBuffer jb_;
  SampleRing ring_;
};

// Counts in 64 bits and so does not wrap at 2^32; expectations that cross the wrap are written out
// or built from uint32_t values.
std::vector<int64_t> range(int64_t first, int64_t count) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct OrderCase {
  std::string name;
  uint32_t depth;
  std::vector<uint32_t> arrivals;
  std::vector<int64_t> played;
  uint64_t silence;
  uint64_t dropped;
};

TEST(JitterBuffer, ReleasesInSequenceOrderAndFillsLostBlocksWithSilence) {
  // With depth 5, after 20 the buffer waits for 21. Blocks 22 to 25 are four held blocks and still
  // wait; 26 is the fifth, so 21 is given up, one silence block takes its place and 22 to 26
  // follow.
  const OrderCase cases[] = {
      {"reordered block waits for its predecessor", 5, {10, 12, 11}, {10, 11, 12}, 0, 0},
      {"fifth held block declares the gap lost", 5, {20, 22, 23, 24, 25, 26}, {20, S, 22, 23, 24, 25, 26}, 1, 0},
      {"four held blocks still wait", 5, {20, 22, 23, 24, 25}, {20}, 0, 0},
      {"late block is dropped", 5, {20, 19}, {20}, 0, 1},
      {"late duplicate is dropped", 5, {10, 11, 10}, {10, 11}, 0, 1},
      {"duplicate in the window is played once", 5, {10, 12, 12, 11}, {10, 11, 12}, 0, 0},
      {"depth one plays every block at once", 1, {7, 8, 9}, {7, 8, 9}, 0, 0},
      {"depth one bridges two lost blocks", 1, {20, 23, 24}, {20, S, S, 23, 24}, 2, 0},
      {"depth zero is taken as one", 0, {3, 5}, {3, S, 5}, 1, 0},
      {"sequence wraps around", 3, {0xFFFFFFFEu, 0u, 0xFFFFFFFFu, 1u}, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0, 0},
      {"late across the wrap is dropped", 3, {0u, 1u, 0xFFFFFFFFu}, {0, 1}, 0, 1},
      {"moderate jump plays the missing blocks as silence",
       5,
       {100, 130, 131, 132, 133, 134},
       concat({{100}, std::vector<int64_t>(29, S), range(130, 5)}),
       29,
       0},
  };
  for (const OrderCase& c : cases) {
    Rig rig(c.depth);
    for (uint32_t s : c.arrivals) rig.push(s);
    EXPECT_EQ(rig.played(), c.played) << c.name;
    // blocks_in counts arrivals, including late and duplicate ones, and blocks_out counts silence
    // too: the case with 21 lost has 6 in and 7 out. A duplicate of a held block is not counted as
    // dropped, unlike one of a block already played.
    EXPECT_EQ(rig.jb().blocks_in(), c.arrivals.size()) << c.name;
    EXPECT_EQ(rig.jb().blocks_out(), c.played.size()) << c.name;
    EXPECT_EQ(rig.jb().silence_blocks(), c.silence) << c.name;
    EXPECT_EQ(rig.jb().dropped_blocks(), c.dropped) << c.name;
    EXPECT_EQ(rig.jb().resyncs(), 0u) << c.name;
  }
}

TEST(JitterBuffer, ReorderWithinTheDepthLosesNothingAndEachLostBlockBecomesOneSilence) {
  std::mt19937 rng(20261216);
  for (uint32_t depth = 1; depth <= 8; ++depth) {
    Rig rig(depth);
    // The sequence reaches 0 after 4096 of the 6000 blocks.
    const uint32_t first = 0xFFFFF000u;  // runs across the wrap of the sequence
    const uint32_t total = 6000;
    std::vector<int64_t> expected;
    std::vector<uint32_t> chunk;
    // Blocks are shuffled only inside groups of depth, so a block is overtaken by at most depth -
    // 1 others and must never be taken for lost.
    for (uint32_t i = 0; i < total; i += depth) {
      chunk.clear();
      for (uint32_t k = i; k < std::min(total, i + depth); ++k) {
        const uint32_t s = first + k;
        // Block 0 is never lost, because the expected list starts with it.
        const bool lost = k != 0 && rng() % 20 == 0;
        expected.push_back(lost ? S : int64_t(s));
        if (!lost) chunk.push_back(s);
      }
      // If block 2 came first, the stream would start there and blocks 0 and 1 would be late.
      if (i != 0) std::shuffle(chunk.begin(), chunk.end(), rng);  // the first block starts the stream
      for (uint32_t s : chunk) rig.push(s);
    }
    const std::vector<int64_t> played = rig.played();
    // Blocks behind a gap near the end are still held, and losses at the very end are not yet
    // noticed, so up to depth entries may be missing from the tail.
    ASSERT_GE(played.size() + depth, expected.size()) << depth;
    ASSERT_LE(played.size(), expected.size()) << depth;
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin())) << depth;
    EXPECT_EQ(rig.jb().resyncs(), 0u) << depth;
    EXPECT_EQ(rig.jb().dropped_blocks(), 0u) << depth;
  }
}

TEST(JitterBuffer, FirstBlockAfterResetStartsTheStream) {
  Rig rig(5);
  // 23 stays held because 22 is missing; the reset has to discard it rather than play it.
  rig.push({20, 21, 23});
  EXPECT_EQ(rig.played(), (std::vector<int64_t>{20, 21}));
  rig.jb().reset();
  EXPECT_FALSE(rig.jb().primed());
  rig.push(500);
  EXPECT_TRUE(rig.jb().primed());
  EXPECT_EQ(rig.played(), (std::vector<int64_t>{500}));
  EXPECT_EQ(rig.jb().next_sequence(), 501u);
  rig.push(23);  // held before the reset: forgotten, and far behind the new stream
  rig.push(501);
  EXPECT_EQ(rig.played(), (std::vector<int64_t>{501}));
}

TEST(JitterBuffer, OversizedBlockIsCutToOneSlot) {
  JitterBuffer jb(2, 4, 3);  // slots of 8 samples
  SampleRing ring;
  ring.set_frame_width(2);
  std::vector<float> block(12);
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(i + 1);
  jb.write(0, block.data(), uint32_t(block.size()), ring);
  std::vector<float> out(12, -1.0f);
  // A slot takes 2 * 4 = 8 samples, so the last 4 of the 12 never reach the ring.
  ASSERT_EQ(ring.read(out.data(), 12), 8u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8),
            std::vector<float>(block.begin(), block.begin() + 8));
  EXPECT_EQ(ring.overruns(), 0u);
}

TEST(JitterBuffer, DegenerateGeometryIsClampedAndNeverFaults) {
  SampleRing ring;
  JitterBuffer empty(0, 256, 5);  // no channels: slots of no samples
  const float block[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  empty.write(0, block, 4, ring);
  // With slots of no samples there is nothing to copy, so even a null block must be accepted.
  empty.write(2, nullptr, 4, ring);
  EXPECT_EQ(ring.fill(), 0u);
  JitterBuffer deep(2, 2, 1000);
  EXPECT_EQ(deep.depth(), JitterBuffer::kMaxDepth);
  // 2^20 * 2^20 is 2^40, which is 0 in 32-bit arithmetic; the expected clamp to the ring capacity
  // fails if the product wraps first.
  JitterBuffer huge(1u << 20, 1u << 20, 1);
  EXPECT_EQ(huge.slot_samples(), SampleRing::kCapacity);
}

TEST(JitterBuffer, SilenceBlockHasTheSizeOfTheLastBlock) {
  JitterBuffer jb(2, 8, 1);
  SampleRing ring;
  ring.set_frame_width(2);
  const std::vector<float> small(6, 1.0f);
  jb.write(0, small.data(), 6, ring);
  jb.write(2, small.data(), 6, ring);  // 1 lost: one silence block of 6 samples
  // Three blocks of 6 samples make 18. Silence of a full slot, 16 samples, would give 28.
  EXPECT_EQ(ring.fill(), 18u);
  EXPECT_EQ(jb.silence_blocks(), 1u);
}

TEST(JitterBuffer, ServerRestartResumesPlaybackAfterOneBlock) {
  Rig rig(5);
  rig.push_range(100000, 1000);
  EXPECT_EQ(rig.played(), range(100000, 1000));
  // The server restarts its sequence at 0 without a pause long enough for the receive reset.
  rig.push_range(0, 50);
  // A lone block far from the stream is dropped; its direct successor confirms the new stream and
  // playback goes on from there.
  EXPECT_EQ(rig.played(), range(1, 49));  // block 0 only announced the restart
  EXPECT_EQ(rig.jb().resyncs(), 1u);
  EXPECT_EQ(rig.jb().silence_blocks(), 0u);
  EXPECT_EQ(rig.jb().dropped_blocks(), 1u);
  EXPECT_EQ(rig.ring().overruns(), 0u);
}

TEST(JitterBuffer, RestartPlaysTheBlocksStillHeld) {
  Rig rig(5);
  rig.push({5000, 5002, 5003});  // 5001 lost; 5002 and 5003 wait for it
  rig.push({0, 1, 2});
  // On the restart 5002 and 5003 are played without silence for 5001. Block 0 is the dropped one
  // that announces the new stream, and 1 confirms it.
  EXPECT_EQ(rig.played(), (std::vector<int64_t>{5000, 5002, 5003, 1, 2}));
  EXPECT_EQ(rig.jb().silence_blocks(), 0u);
}

TEST(JitterBuffer, LargeForwardJumpResumesPlaybackAfterOneBlock) {
  Rig rig(5);
  rig.push_range(10, 100);
  const uint32_t jump = 10 + 100 + 3'000'000;  // about an hour of blocks skipped
  rig.push_range(jump, 50);
  EXPECT_EQ(rig.played(), concat({range(10, 100), range(jump + 1, 49)}));
  EXPECT_EQ(rig.jb().resyncs(), 1u);
  EXPECT_EQ(rig.jb().silence_blocks(), 0u);
  // Filling the gap with 3,000,000 silence blocks would have flooded the ring.
  EXPECT_EQ(rig.ring().overruns(), 0u);
}

TEST(JitterBuffer, HalfwayJumpAcrossTheSequenceSpaceRecovers) {
  Rig rig(2);
  rig.push_range(0, 10);
  rig.push_range(0x80000000u, 10);  // neither ahead nor behind in serial arithmetic
  EXPECT_EQ(rig.played(), concat({range(0, 10), range(0x80000001, 9)}));
  EXPECT_EQ(rig.jb().resyncs(), 1u);
}

TEST(JitterBuffer, SingleStrayBlockFarAwayDoesNotDisturbTheStream) {
  Rig rig(5);
  rig.push_range(100, 10);
  rig.push(900000);
  // Each stray is followed by the block the stream expects, so no second block confirms the jump.
  rig.push_range(110, 10);
  rig.push(3);
  rig.push_range(120, 10);
  EXPECT_EQ(rig.played(), range(100, 30));
  EXPECT_EQ(rig.jb().resyncs(), 0u);
  EXPECT_EQ(rig.jb().dropped_blocks(), 2u);
}

TEST(JitterBuffer, TwoUnrelatedStrayBlocksDoNotRestartTheStream) {
  Rig rig(5);
  rig.push_range(100, 10);
  rig.push({900000, 3});  // far ahead, then far behind: not one new stream
  rig.push_range(110, 5);
  EXPECT_EQ(rig.played(), range(100, 15));
  EXPECT_EQ(rig.jb().resyncs(), 0u);
}

TEST(JitterBuffer, WritesAndResetsNeverAllocate) {
  Rig rig(5);
  // Created after the rig, so that the allocations of its construction are not counted.
  test::AllocationCounter counter;
  uint32_t s = 1000;
  for (int round = 0; round < 200; ++round) {
    // Takes several paths in one round: s + 2 waits for s + 1, then s + 4 to s + 8 are five held
    // blocks, so s + 3 is replaced by silence and arrives late.
    rig.push({s, s + 2, s + 1, s + 4, s + 5, s + 6, s + 7, s + 8, s + 3});
    s += 9;
    if (round % 50 == 49) rig.push({5, 6});      // restart
    if (round % 70 == 69) rig.jb().reset();
    float sink[kBlock * 16];
    // Emptying the ring into a stack array keeps it from filling up over the rounds, without
    // allocating.
    while (rig.ring().read(sink, sizeof sink / sizeof sink[0]) != 0) {
    }
    // Continues with the successor of 6, the last block pushed by the restart.
    if (round % 50 == 49) s = 7;
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_GT(rig.jb().blocks_out(), 1000u);
}

TEST(JitterBuffer, ConcurrentCounterReadsWhileTheReceiveThreadWrites) {
  Rig rig(5);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t last_out = 0;
    while (!done.load()) {
      // The reader touches only the buffer's counters and state; the ring is written and read by
      // the main thread alone.
      const uint64_t out = rig.jb().blocks_out();
      EXPECT_GE(out, last_out);
      last_out = out;
      (void)rig.jb().blocks_in();
      (void)rig.jb().silence_blocks();
      (void)rig.jb().next_sequence();
    }
  });
  float sink[kBlock * 64];
  for (uint32_t s = 0; s < 20000; ++s) {
    // Leaves out one block in ten, so 18000 of 20000 arrive and the gap handling runs while the
    // counters are read.
    if (s % 10 != 3) rig.push(s);
    rig.ring().read(sink, sizeof sink / sizeof sink[0]);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(rig.jb().blocks_in(), 18000u);
}

}  // namespace
}  // namespace kel::driver
