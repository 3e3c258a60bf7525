/*
 * Checks the block assembler against cases worked out by hand: slices go in one push at a time,
 * and the returned kind, the samples and the collection state left behind are compared with known
 * values. Each sample value is computed from its block, channel and frame, so the payload builder
 * and the block checker agree without sharing a buffer, and a sample from the wrong place or an
 * older block shows up. A small fixture pairs a configured assembler with its geometry and builds
 * each payload; tests needing odd shapes, held payloads or raw datagrams call the assembler
 * directly. Later tests cover holding payloads across a batch, the sample guard and allocation
 * while streaming.
 */
#include "common/audio/block_assembler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using kel::driver::AudioSlice;
using kel::driver::BlockAssembler;
using kel::driver::BlockGeometry;
using kel::driver::BlockPushKind;
using kel::driver::BlockPushResult;

// Bit 0 of the slice flags picks the sample layout: set means frame by frame, clear means channel
// by channel.
constexpr uint8_t kFrameMajor = 0x01;

// Sample of channel ch, frame f of block seq: distinct and exact in f32.
float sample_value(uint32_t seq, unsigned ch, unsigned f) { return float((seq % 7) * 100000 + ch * 1000 + f + 1); }

// The payload of one slice of block seq, in the datagram layout the flags name.
std::vector<float> slice_payload(uint32_t seq, unsigned first, unsigned channels, unsigned frames, uint8_t flags) {
  std::vector<float> p(size_t(channels) * frames);
  for (unsigned c = 0; c < channels; ++c)
    for (unsigned f = 0; f < frames; ++f) {
      // For 4 channels of 64 frames, channel 1 of frame 2 sits at 2 * 4 + 1 = 9 frame-major and at
      // 1 * 64 + 2 = 66 channel-major.
      const size_t at = (flags & kFrameMajor) ? size_t(f) * channels + c : size_t(c) * frames + f;
      // The value uses the channel's place in the block, not in the slice, so a slice written to
      // the wrong columns gives wrong values.
      p[at] = sample_value(seq, first + c, f);
    }
  return p;
}

// An assembler configured for one geometry, with pushes addressed by slice index instead of
// channel ranges. A refused geometry is reported, but the test carries on.
struct Stream {
  BlockGeometry g;
  BlockAssembler a;
  explicit Stream(BlockGeometry geo) : g(geo) { EXPECT_TRUE(a.configure(g)); }

  // Channels in the slice that starts at first; only the last slice can be narrower. With 18
  // channels in slices of 4, first = 16 gives min(4, 2) = 2. first must be below total_channels,
  // or the unsigned subtraction wraps and the full width comes back.
  unsigned width(unsigned first) const { return std::min<unsigned>(g.slice_channels, g.total_channels - first); }

  // The payload lives only until this call returns, so without a hold the assembler must have
  // copied the samples by then. A returned block is therefore read from the assembler's own
  // memory, not from p.
  BlockPushResult push(uint32_t seq, unsigned slice, uint8_t flags = 0, uint64_t ts = 0) {
    const unsigned first = slice * g.slice_channels;
    const unsigned ch = width(first);
    auto p = slice_payload(seq, first, ch, g.frames, flags);
    return a.push_slice(seq, uint16_t(first), uint16_t(ch), g.total_channels, g.frames, flags, p.data(), ts);
  }
};

// Checks that out holds block seq, with the columns of absent slices zero.
void expect_block(const BlockPushResult& r, const BlockGeometry& g, uint32_t seq, const std::vector<bool>& present) {
  // A failed ASSERT leaves this helper only; the calling test goes on to its next line.
  ASSERT_NE(r.samples, nullptr);
  ASSERT_EQ(r.sample_count, uint64_t(g.frames) * g.total_channels);
  for (unsigned f = 0; f < g.frames; ++f)
    for (unsigned c = 0; c < g.total_channels; ++c) {
      // present is indexed by slice, not by channel, so it needs one entry for each slice of the
      // geometry, the narrow last one included.
      const bool have = present[c / g.slice_channels];
      // Sample values start at 1, so a real sample cannot pass for the zero of an absent column.
      const float want = have ? sample_value(seq, c, f) : 0.0f;
      ASSERT_EQ(r.samples[size_t(f) * g.total_channels + c], want) << "frame " << f << " channel " << c;
    }
}

// 80 channels in slices of 4 make 20 slices, and 64 frames of 80 channels make the 5120 samples
// checked below. Only the push that brings the last absent slice may return samples.
TEST(BlockAssembler, EightyChannelBlockCompletesOnItsTwentiethSlice) {
  Stream s({80, 4, 64});
  EXPECT_EQ(s.a.slices_per_block(), 20);
  for (unsigned i = 0; i < 19; ++i) {
    auto r = s.push(5000, i, 0, 777);
    EXPECT_EQ(r.kind, BlockPushKind::Stored);
    EXPECT_EQ(r.samples, nullptr);
  }
  auto r = s.push(5000, 19);
  EXPECT_EQ(r.kind, BlockPushKind::Complete);
  EXPECT_EQ(r.sequence, 5000u);
  EXPECT_EQ(r.missing_slices, 0);
  EXPECT_EQ(r.sample_count, 5120u);
  expect_block(r, s.g, 5000, std::vector<bool>(20, true));
  // Completion moves collection on to the next sequence at once, before any slice of it arrives.
  EXPECT_EQ(s.a.expected_sequence(), 5001u);
  EXPECT_EQ(s.a.last_taken_sequence(), 5000u);
  // Slices 0 to 19 set the low 20 bits of the first mask word, 0xFFFFF.
  EXPECT_EQ(s.a.taken_mask()[0], (uint64_t(1) << 20) - 1);
  EXPECT_FALSE(s.a.has_pending());
}

TEST(BlockAssembler, LateSlicesOfTakenBlocksAreDroppedAndFarJumpsBackRestart) {
  // The result kind is Stored both for a dropped late slice and for one that starts a new
  // collection, so expected_after is what tells the two apart.
  struct Case {
    uint32_t seq;
    BlockPushKind kind;
    uint32_t expected_after;
  };
  // After block 5000 is out, 5001 is expected.
  const Case cases[] = {
      {5000, BlockPushKind::Stored, 5001},  // late: the block is already out
      {4001, BlockPushKind::Stored, 5001},  // 1000 behind: still late
      {4000, BlockPushKind::Stored, 4000},  // 1001 behind: the sender restarted
  };
  // A new stream for each case, since a restart in one would change the expected sequence for the
  // next.
  for (const auto& c : cases) {
    Stream s({8, 4, 16});
    s.push(5000, 0);
    ASSERT_EQ(s.push(5000, 1).kind, BlockPushKind::Complete);
    auto r = s.push(c.seq, 0);
    EXPECT_EQ(r.kind, c.kind) << c.seq;
    EXPECT_EQ(r.sequence, c.seq);
    EXPECT_EQ(s.a.expected_sequence(), c.expected_after) << c.seq;
    // The stream goes on from where the case left it.
    auto done = s.push(c.expected_after, c.expected_after == c.seq ? 1 : 0);
    // After a restart the case's slice 0 is already in collection, so slice 1 completes the block.
    // After a late slice, block 5001 has just received its first slice and stays open.
    if (c.expected_after == c.seq) {
      EXPECT_EQ(done.kind, BlockPushKind::Complete);
      expect_block(done, s.g, c.seq, {true, true});
    } else {
      EXPECT_EQ(done.kind, BlockPushKind::Stored);
    }
  }
}

// Four of 20 slices arrive, so the flush reports 16 missing and a mask of 0xF. An incomplete block
// becomes the last taken one just as a complete block does.
TEST(BlockAssembler, NewerBlockFlushesIncompleteOneWithMissingSlicesSilent) {
  Stream s({80, 4, 64});
  for (unsigned i = 0; i < 4; ++i) ASSERT_EQ(s.push(5001, i).kind, BlockPushKind::Stored);
  // The result describes the older block, although the slice pushed belongs to the newer one.
  auto r = s.push(5002, 0);
  EXPECT_EQ(r.kind, BlockPushKind::IncompleteFlushed);
  EXPECT_EQ(r.sequence, 5001u);
  EXPECT_EQ(r.missing_slices, 16);
  std::vector<bool> present(20, false);
  for (unsigned i = 0; i < 4; ++i) present[i] = true;
  expect_block(r, s.g, 5001, present);
  EXPECT_EQ(s.a.taken_mask()[0], 0xFu);
  // Index 3 is the last slice that came and index 4 the first that did not, so an off-by-one in
  // the mask lookup fails one of these checks.
  EXPECT_TRUE(s.a.taken_slice_present(3));
  EXPECT_FALSE(s.a.taken_slice_present(4));
  EXPECT_EQ(s.a.last_taken_sequence(), 5001u);
  // The newer block's first slice stayed in collection.
  EXPECT_EQ(s.a.expected_sequence(), 5002u);
  BlockPushResult last;
  // Starts at 1 because the flushing push already stored slice 0; completing on slice 19 proves
  // that slice was kept.
  for (unsigned i = 1; i < 20; ++i) last = s.push(5002, i);
  EXPECT_EQ(last.kind, BlockPushKind::Complete);
  expect_block(last, s.g, 5002, std::vector<bool>(20, true));
}

TEST(BlockAssembler, BlocksAfterPartialOnesCarryNoStaleSamplesAndMissingColumnsAreSilent) {
  // Which slices of each block arrive. A partial block is handed out by the next block's first
  // slice; its missing columns must read silent although earlier blocks filled them, and a complete
  // block after it must hold nothing of the blocks before.
  const std::vector<std::vector<unsigned>> blocks = {
      {0, 1, 2, 3, 4},  // complete
      {0, 1},           // partial
      {0, 1, 2, 3, 4},  // complete after a partial one
      {3, 4},           // partial: the columns of 0..2 were filled two and three blocks ago
      {2},              // partial
      {0, 1, 2, 3, 4},  // complete
      {0, 4},           // partial
      {1, 2, 3},        // partial
      {4, 3, 2, 1, 0},  // complete
  };
  struct Case {
    const char* what;
    int layout;  // 0 channel-major, 1 frame-major, 2 frame-major with slice 2 channel-major
  };
  const Case cases[] = {{"channel-major", 0}, {"frame-major", 1}, {"mixed", 2}};
  for (const auto& c : cases) {
    auto flags_of = [&](unsigned slice) -> uint8_t {
      return (c.layout == 1 || (c.layout == 2 && slice != 2)) ? kFrameMajor : 0;
    };
    // The columns a block comes out with: a block with any frame-major slice is made of those alone.
    auto columns_of = [&](const std::vector<unsigned>& arrive) {
      // The layouts do not mix in the output. In the mixed case, block {1, 2, 3} comes out with
      // columns for slices 1 and 3 only, while block {2} has no frame-major slice and keeps its
      // channel-major column.
      bool any_frame_major = false;
      for (unsigned i : arrive) any_frame_major |= flags_of(i) != 0;
      std::vector<bool> present(5, false);
      for (unsigned i : arrive) present[i] = !any_frame_major || flags_of(i) != 0;
      return present;
    };
    Stream s({18, 4, 8});  // five slices, the last one 2 channels wide
    const uint32_t first = 700;
    // The list ends with a complete block, so each partial one is followed by a push that hands it
    // out and gets checked.
    for (uint32_t b = 0; b < blocks.size(); ++b) {
      const uint32_t seq = first + b;
      for (size_t k = 0; k < blocks[b].size(); ++k) {
        const BlockPushResult out = s.push(seq, blocks[b][k], flags_of(blocks[b][k]));
        const std::string where = std::string(c.what) + " block " + std::to_string(b) + " slice " + std::to_string(k);
        // This branch comes first because a block's opening slice reports on the block before it
        // when that one is still short of five slices.
        if (k == 0 && b > 0 && blocks[b - 1].size() < 5) {
          ASSERT_EQ(out.kind, BlockPushKind::IncompleteFlushed) << where;
          // Missing counts slices that did not arrive, not silent columns. For {1, 2, 3} in the
          // mixed case it is 2, although the column of slice 2 is silent as well.
          EXPECT_EQ(out.missing_slices, 5 - blocks[b - 1].size()) << where;
          SCOPED_TRACE(where + ": the partial block before");
          expect_block(out, s.g, seq - 1, columns_of(blocks[b - 1]));
        } else if (k + 1 == 5) {
          ASSERT_EQ(out.kind, BlockPushKind::Complete) << where;
          SCOPED_TRACE(where + ": the complete block");
          expect_block(out, s.g, seq, columns_of(blocks[b]));
        } else {
          ASSERT_EQ(out.kind, BlockPushKind::Stored) << where;
        }
      }
    }
  }
}

// A push could owe two results only if its slice flushed one block and completed another. With two
// slices to a block, the flushing slice leaves block 11 half full, so nothing is pending.
TEST(BlockAssembler, FlushingPushLeavesNoPendingResultBecauseTheNewBlockHoldsOneSlice) {
  Stream s({8, 4, 4});
  s.push(10, 1);
  auto r = s.push(11, 0);
  EXPECT_EQ(r.kind, BlockPushKind::IncompleteFlushed);
  EXPECT_EQ(r.missing_slices, 1);
  expect_block(r, s.g, 10, {false, true});
  BlockPushResult pending;
  EXPECT_FALSE(s.a.take_pending(pending));
  auto done = s.push(11, 1);
  EXPECT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 11, {true, true});
}

// After block 3 completes, 4 is expected and nothing is collected. A jump to 10 then returns
// Stored rather than an incomplete block, since there are no samples to hand out.
TEST(BlockAssembler, NewerSequenceWithNothingCollectedJustMovesOn) {
  Stream s({8, 4, 4});
  ASSERT_EQ(s.push(3, 0).kind, BlockPushKind::Stored);
  ASSERT_EQ(s.push(3, 1).kind, BlockPushKind::Complete);
  // Blocks 4..9 never came: nothing to flush.
  EXPECT_EQ(s.push(10, 1).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.expected_sequence(), 10u);
  auto done = s.push(10, 0);
  EXPECT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 10, {true, true});
}

// 100 lies 8900 behind 9000, past the 1000 that counts as late, so the sender is taken to have
// restarted. The half-collected block is dropped without being handed out, unlike a flush by a
// newer block.
TEST(BlockAssembler, FarJumpBackDiscardsTheBlockInCollection) {
  Stream s({8, 4, 4});
  s.push(9000, 0);
  EXPECT_EQ(s.push(100, 1).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.expected_sequence(), 100u);
  // Slice 0 of block 9000 is gone: block 100 needs its own slice 0.
  auto done = s.push(100, 0);
  EXPECT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 100, {true, true});
}

// Completion depends on which slices are present, not on how many pushes were made. If pushes were
// counted, the second copy of slice 0 would complete this two-slice block with half its columns
// missing.
TEST(BlockAssembler, DuplicateSliceNeitherCompletesNorCorruptsTheBlock) {
  Stream s({8, 4, 4});
  EXPECT_EQ(s.push(7, 0).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.push(7, 0).kind, BlockPushKind::Stored);
  auto done = s.push(7, 1);
  EXPECT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 7, {true, true});
  // A duplicate of a slice of the block already out is late.
  EXPECT_EQ(s.push(7, 1).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.expected_sequence(), 8u);
}

// An expected sequence of 0 also stands for nothing seen yet, so the first slice must be adopted
// even when its own sequence is 0. Once block 0 is out, 1 is expected and a second 0 is one
// behind, hence late.
TEST(BlockAssembler, FreshAssemblerAdoptsSequenceZeroAndLaterZeroIsLate) {
  Stream s({4, 4, 8});
  auto r = s.push(0, 0);
  EXPECT_EQ(r.kind, BlockPushKind::Complete);
  EXPECT_EQ(r.sequence, 0u);
  EXPECT_EQ(s.a.expected_sequence(), 1u);
  EXPECT_EQ(s.push(0, 0).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.expected_sequence(), 1u);
}

// The next sequence after 0xFFFFFFFF is 0 in 32-bit arithmetic. Block 0 must then collect like any
// other, neither late nor a restart, although it is numerically far below the block before it.
TEST(BlockAssembler, SequenceWrapsFromTopToZero) {
  Stream s({8, 4, 4});
  s.push(0xFFFFFFFFu, 0);
  ASSERT_EQ(s.push(0xFFFFFFFFu, 1).kind, BlockPushKind::Complete);
  EXPECT_EQ(s.a.expected_sequence(), 0u);
  EXPECT_EQ(s.push(0, 0).kind, BlockPushKind::Stored);
  auto done = s.push(0, 1);
  EXPECT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 0, {true, true});
}

// The third flag value sets a bit besides the layout bit, which must not change how the samples
// are read.
TEST(BlockAssembler, BothSampleLayoutsGiveTheSameFrameMajorBlock) {
  // 6 channels in slices of 4: the last slice is 2 channels wide.
  for (uint8_t flags : {uint8_t(0), kFrameMajor, uint8_t(kFrameMajor | 0x04)}) {
    Stream s({6, 4, 5});
    s.push(42, 0, flags);
    auto r = s.push(42, 1, flags);
    ASSERT_EQ(r.kind, BlockPushKind::Complete) << int(flags);
    expect_block(r, s.g, 42, {true, true});
  }
}

// A zero timestamp means none was given: the second slice leaves 1111 in place. A later non-zero
// value replaces an earlier one, as 4444 does 3333.
TEST(BlockAssembler, TimestampIsTheLastNonZeroOnePushedForTheBlock) {
  Stream s({12, 4, 4});
  s.push(1, 0, 0, 1111);
  s.push(1, 1, 0, 0);
  EXPECT_EQ(s.a.block_timestamp(), 1111u);
  // This third slice completes the block, and collection for the next block starts with the
  // timestamp cleared.
  s.push(1, 2, 0, 2222);
  EXPECT_EQ(s.a.block_timestamp(), 0u);  // the block is out; the next one has none yet
  s.push(2, 0, 0, 3333);
  s.push(2, 1, 0, 4444);
  EXPECT_EQ(s.a.block_timestamp(), 4444u);
}

TEST(BlockAssembler, SlicesThatDoNotFitTheGeometryAreRejectedUntouched) {
  // One slice header that disagrees with the configured geometry. Its fields are passed on as they
  // stand, so the shapes need not agree among themselves.
  struct Case {
    const char* what;
    unsigned first, channels, total, frames;
  };
  // Configured: 10 channels in slices of 4 (4, 4, 2), 16 frames.
  const Case cases[] = {
      {"narrower than the slice width", 0, 3, 10, 16},
      {"first channel off the slice grid", 2, 4, 10, 16},
      {"other frame count", 0, 4, 10, 32},
      {"other total", 0, 4, 12, 16},
      {"first channel beyond the block", 12, 2, 10, 16},
      {"channel range beyond the block", 8, 4, 10, 16},
      {"total smaller than the range", 8, 4, 8, 16},
      {"last slice too wide", 8, 3, 10, 16},
  };
  for (const auto& c : cases) {
    Stream s({10, 4, 16});
    // Block 5 is already in collection, so the bad slice carries the expected sequence and can be
    // turned away only for its shape.
    s.push(5, 0);
    // Exactly the samples the slice claims, so any over-read or over-write trips the sanitizer.
    std::vector<float> p(size_t(c.channels) * c.frames, 9.0f);
    auto r = s.a.push_slice(5, uint16_t(c.first), uint16_t(c.channels), uint16_t(c.total), uint16_t(c.frames), 0,
                            p.data(), 0);
    EXPECT_EQ(r.kind, BlockPushKind::GeometryMismatch) << c.what;
    EXPECT_EQ(r.samples, nullptr);
    s.push(5, 1);
    // The block must complete exactly here. Had the bad slice been counted, the push before would
    // have completed it and this one would be late; had its samples been written, 9.0 would show
    // among values above 500000.
    auto done = s.push(5, 2);
    ASSERT_EQ(done.kind, BlockPushKind::Complete) << c.what;
    expect_block(done, s.g, 5, {true, true, true});
  }
}

// Each push lacks one thing: channels, total, frames, or the samples themselves. They return
// Stored, not a geometry mismatch, so the unchanged expected sequence is what shows that nothing
// was taken in.
TEST(BlockAssembler, EmptyOrMissingSamplesAreStoredAsNothing) {
  Stream s({8, 4, 4});
  std::vector<float> p(16, 1.0f);
  EXPECT_EQ(s.a.push_slice(3, 0, 0, 8, 4, 0, p.data(), 0).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.push_slice(3, 0, 4, 0, 4, 0, p.data(), 0).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.push_slice(3, 0, 4, 8, 0, 0, p.data(), 0).kind, BlockPushKind::Stored);
  EXPECT_EQ(s.a.push_slice(3, 0, 4, 8, 4, 0, nullptr, 0).kind, BlockPushKind::Stored);
  // None of them adopted a sequence.
  EXPECT_EQ(s.a.expected_sequence(), 0u);
}

// All sizes here are non-zero, so this is not the empty-slice case: without a configured geometry
// there is no shape a slice could match.
TEST(BlockAssembler, UnconfiguredAssemblerRejectsEverySlice) {
  BlockAssembler a;
  std::vector<float> p(16, 1.0f);
  EXPECT_EQ(a.push_slice(1, 0, 4, 4, 4, 0, p.data(), 0).kind, BlockPushKind::GeometryMismatch);
}

TEST(BlockAssembler, ConfigureRefusesGeometriesItCannotHold) {
  // The constructor argument is the room in samples, the upper bound for frames times channels in
  // any later configure.
  BlockAssembler a(1024);
  EXPECT_FALSE(a.configure({0, 4, 16}));
  EXPECT_FALSE(a.configure({8, 0, 16}));
  EXPECT_FALSE(a.configure({8, 4, 0}));
  EXPECT_TRUE(a.configure({64, 1, 16}));   // 1024 samples, 64 slices
  EXPECT_FALSE(a.configure({65, 4, 16}));  // 1040 samples: beyond the preallocated room
  // A refused configure leaves the earlier geometry in force.
  EXPECT_EQ(a.geometry().total_channels, 64);
  // Room for 2400 samples, while 257 channels of 8 frames need 2056, so only the slice count can
  // be the ground for refusal.
  BlockAssembler wide(size_t(300) * 8);
  EXPECT_FALSE(wide.configure({257, 1, 8}));  // 257 slices do not fit the 256-bit mask
  EXPECT_TRUE(wide.configure({256, 1, 8}));
  EXPECT_EQ(wide.slices_per_block(), 256);
}

TEST(BlockAssembler, TwoHundredFiftySixSliceBlockUsesTheWholeMask) {
  Stream s({256, 1, 2});
  BlockPushResult r;
  for (unsigned i = 0; i < 256; ++i) {
    // Slice 200 is kept for last. It falls in the fourth mask word (200 / 64 = 3), so completion
    // must take in the words beyond the first.
    if (i == 200) continue;
    r = s.push(9, i);
    ASSERT_EQ(r.kind, BlockPushKind::Stored);
  }
  r = s.push(9, 200);
  ASSERT_EQ(r.kind, BlockPushKind::Complete);
  expect_block(r, s.g, 9, std::vector<bool>(256, true));
  // 256 slices fill all four 64-bit words, with no spare bit left over.
  for (uint64_t w : s.a.taken_mask()) EXPECT_EQ(w, ~uint64_t(0));
}

// If slice 0 of block 20 survived the restart, the next push would flush it or count it towards
// block 21. Stored, then Complete, shows that it is gone.
TEST(BlockAssembler, RestartAtDropsTheBlockInCollection) {
  Stream s({8, 4, 4});
  s.push(20, 0);
  s.a.restart_at(0);
  EXPECT_EQ(s.a.expected_sequence(), 0u);
  // Nothing was ever taken out, so the assembler adopts whatever sequence comes next.
  EXPECT_EQ(s.push(21, 1).kind, BlockPushKind::Stored);
  auto done = s.push(21, 0);
  ASSERT_EQ(done.kind, BlockPushKind::Complete);
  expect_block(done, s.g, 21, {true, true});
}

// Each slice is sent twice, first with a byte count one too small and then with the right one. The
// short push must leave no trace, or the second would meet a slice already stored.
TEST(BlockAssembler, DatagramPayloadIsReadUnalignedAndLengthChecked) {
  const BlockGeometry g{8, 4, 4};
  BlockAssembler a;
  ASSERT_TRUE(a.configure(g));
  for (unsigned slice = 0; slice < 2; ++slice) {
    auto p = slice_payload(3, slice * 4, 4, 4, kFrameMajor);
    // A datagram body at an odd address, as a receive buffer may place it.
    std::vector<unsigned char> buf(1 + p.size() * sizeof(float));
    std::memcpy(buf.data() + 1, p.data(), p.size() * sizeof(float));
    AudioSlice s;
    s.sequence = 3;
    s.first_channel = uint16_t(slice * 4);
    s.channels = 4;
    s.total_channels = 8;
    s.frames = 4;
    s.flags = kFrameMajor;
    s.payload = buf.data() + 1;
    // The buffer is 1 + 64 bytes, so this gives 63 where 16 floats need 64.
    s.payload_bytes = buf.size() - 2;  // one byte short
    EXPECT_EQ(a.push_slice(s).kind, BlockPushKind::Stored);
    // Before slice 0 is accepted no sequence has been adopted; before slice 1, the accepted slice
    // 0 has already set it to 3.
    EXPECT_EQ(a.expected_sequence(), slice == 0 ? 0u : 3u);
    s.payload_bytes = buf.size() - 1;
    auto r = a.push_slice(s);
    if (slice == 1) {
      ASSERT_EQ(r.kind, BlockPushKind::Complete);
      expect_block(r, g, 3, {true, true});
    }
  }
}

// total_channels is left unset in the slice. Read as the slice's own 4 channels it matches the
// geometry, and this single slice completes the block.
TEST(BlockAssembler, DatagramTotalChannelsZeroReadsAsChannels) {
  BlockAssembler a;
  ASSERT_TRUE(a.configure({4, 4, 2}));
  auto p = slice_payload(1, 0, 4, 2, 0);
  AudioSlice s;
  s.sequence = 1;
  s.channels = 4;
  s.frames = 2;
  s.payload = p.data();
  s.payload_bytes = p.size() * sizeof(float);
  EXPECT_EQ(a.push_slice(s).kind, BlockPushKind::Complete);
}

// Held slices are written whole rows at a time by kernels chosen by the slice width, the channel
// count and which slices the hold caught: every shape gives the block a slice-by-slice copy gives.
TEST(BlockAssembler, HeldSlicesMakeTheSameBlocksAsSlicesCopiedOnArrival) {
  struct HeldCase {
    const char* name;
    BlockGeometry geometry;
    unsigned released_after;  // slices pushed before the hold ends (the rest are held anew); 0: none
    unsigned lost;            // a slice never sent (the block goes out when the next one starts), or ~0u
  };
  const HeldCase cases[] = {
      {.name = "80 of 4, rows of 32-byte pairs", .geometry = {80, 4, 16}, .released_after = 0, .lost = ~0u},
      {.name = "18 of 4 and a last of 2", .geometry = {18, 4, 16}, .released_after = 0, .lost = ~0u},
      {.name = "18 of 4, the first slice released before the rest", .geometry = {18, 4, 16}, .released_after = 1,
       .lost = ~0u},
      {.name = "17 of 4 and a last of 1", .geometry = {17, 4, 8}, .released_after = 2, .lost = ~0u},
      {.name = "15 of 4 and a last of 3", .geometry = {15, 4, 8}, .released_after = 0, .lost = ~0u},
      {.name = "36 of 4: nine slices, past the fixed kernels", .geometry = {36, 4, 8}, .released_after = 0,
       .lost = ~0u},
      {.name = "24 of 4 with a hole in the middle", .geometry = {24, 4, 8}, .released_after = 0, .lost = 2},
      {.name = "80 of 4 losing the last slice", .geometry = {80, 4, 8}, .released_after = 0, .lost = 19},
      {.name = "12 of 2", .geometry = {12, 2, 8}, .released_after = 3, .lost = ~0u},
      {.name = "20 of 8 and a last of 4", .geometry = {20, 8, 8}, .released_after = 0, .lost = ~0u},
      {.name = "70 of 32 and a last of 6", .geometry = {70, 32, 4}, .released_after = 1, .lost = ~0u},
      {.name = "9 of 3", .geometry = {9, 3, 5}, .released_after = 0, .lost = 1},
      {.name = "32 of 4 losing the first: a run from column 4, odd frames",
       .geometry = {32, 4, 9},
       .released_after = 0,
       .lost = 0},
      {.name = "40 of 4, released midway, a hole after", .geometry = {40, 4, 6}, .released_after = 4, .lost = 7},
  };
  for (const HeldCase& c : cases) {
    // Both layouts run through each shape, since a held slice may need turning from channel-major
    // to frame-major on its way into the block.
    for (const uint8_t flags : {kFrameMajor, uint8_t(0)}) {
      const BlockGeometry& g = c.geometry;
      const unsigned slices = (g.total_channels + g.slice_channels - 1) / g.slice_channels;
      std::vector<std::vector<float>> payloads;
      for (unsigned i = 0; i < slices; ++i) {
        const unsigned first = i * g.slice_channels;
        payloads.push_back(
            slice_payload(7, first, std::min<unsigned>(g.slice_channels, g.total_channels - first), g.frames, flags));
      }
      std::vector<bool> present(slices, true);
      // ~0u is above any slice count, so a case without a loss leaves all slices present.
      if (c.lost < slices) present[c.lost] = false;
      BlockAssembler held;
      ASSERT_TRUE(held.configure(g)) << c.name;
      held.hold_payloads();
      BlockPushResult out;
      unsigned pushed = 0;
      // Last slice first, then the others in order, as reordering may bring them.
      for (unsigned k = 0; k < slices; ++k) {
        // For five slices the order is 4, 0, 1, 2, 3: k = 0 gives (0 + 4) % 5 = 4 and k = 1 wraps
        // round to 0.
        const unsigned i = (k + slices - 1) % slices;
        if (!present[i]) continue;
        const unsigned first = i * g.slice_channels;
        // The slice width is recovered from the payload: in the 18-channel case the last slice has
        // 32 samples over 16 frames, hence 2 channels.
        out = held.push_slice(7, uint16_t(first), uint16_t(payloads[i].size() / g.frames), g.total_channels, g.frames,
                              flags, payloads[i].data(), 0);
        // pushed counts slices really sent, not the lost one, and is at least 1 here, so a
        // released_after of 0 never ends the hold.
        if (++pushed == c.released_after) {
          held.release_payloads();
          // The released payloads are the receive batch's buffers: they change after the batch.
          for (unsigned j = 0; j <= k; ++j) {
            std::vector<float>& gone = payloads[(j + slices - 1) % slices];
            // Once released, the samples must be in the assembler's own memory; a pointer still
            // followed afterwards would bring -1 into the block.
            std::fill(gone.begin(), gone.end(), -1.0f);
          }
          // A new hold for the remaining slices makes one block out of both kinds. In the
          // 40-channel case, slices 9, 0, 1 and 2 are copied at release and 3, 4, 5, 6 and 8 are
          // still held at the flush.
          held.hold_payloads();
        }
      }
      if (c.lost < slices) {
        // The next block's first slice sends this one out incomplete.
        out = held.push_slice(8, 0, uint16_t(payloads[0].size() / g.frames), g.total_channels, g.frames, flags,
                              payloads[0].data(), 0);
        ASSERT_EQ(int(out.kind), int(BlockPushKind::IncompleteFlushed)) << c.name;
      } else {
        ASSERT_EQ(int(out.kind), int(BlockPushKind::Complete)) << c.name;
      }
      SCOPED_TRACE(std::string(c.name) + (flags ? " (frame-major)" : " (channel-major)"));
      // The hold is still on, so the block must be fully written when it is handed out, not when
      // the payloads are released.
      expect_block(out, g, 7, present);
    }
  }
}

// A sample within the guard's limit for channel ch, frame f: distinct, within +-1.
float quiet_value(unsigned ch, unsigned f) { return float(int(ch * 131 + f * 7) % 2001 - 1000) * 1e-3f; }

TEST(BlockAssembler, GuardMakesEverySampleSafeInItsCopyAsTheNetworkGuardDoes) {
  // Awkward values to plant in a quiet block, with the counts the guard must report: NaNs and
  // infinities as non-finite, finite values beyond 4 in magnitude as limited.
  struct GuardCase {
    const char* name;
    std::vector<float> planted;  // spread over the block
    uint64_t non_finite;
    uint64_t limited;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  // The limit is inclusive: 4.0 and -4.0 are not counted, the next float above 4.0 is. In the last
  // case nan, -inf and -nan make 3 non-finite, 4.5 and 1e30 make 2 limited, and the other three
  // values count as neither.
  const GuardCase cases[] = {
      {.name = "in range: denormals, signed zero and the limits themselves",
       .planted = {denormal, -denormal, std::numeric_limits<float>::min() / 2, -0.0f, 4.0f, -4.0f},
       .non_finite = 0,
       .limited = 0},
      {.name = "NaNs of either sign, quiet and signalling, with payload bits",
       .planted = {nan, -nan, std::numeric_limits<float>::signaling_NaN(), std::bit_cast<float>(0x7FC12345u),
                   std::bit_cast<float>(0xFF800001u)},
       .non_finite = 5,
       .limited = 0},
      {.name = "infinities", .planted = {inf, -inf, inf}, .non_finite = 3, .limited = 0},
      {.name = "finite beyond the limit",
       .planted = {std::nextafter(4.0f, 5.0f), -7.0f, 1e30f, -std::numeric_limits<float>::max()},
       .non_finite = 0,
       .limited = 4},
      {.name = "all of them at once",
       .planted = {nan, 4.5f, -inf, denormal, -4.0f, 1e30f, -nan, -0.0f},
       .non_finite = 3,
       .limited = 2},
  };
  struct Layout {
    const char* name;
    uint8_t flags;
    bool held;
  };
  const Layout layouts[] = {{"frame-major, copied on arrival", kFrameMajor, false},
                            {"frame-major, held for a batch", kFrameMajor, true},
                            {"channel-major, copied on arrival", 0, false},
                            {"channel-major, held for a batch", 0, true}};
  // The shapes mix equal slices, a narrower last slice, a single slice for the whole block and odd
  // frame counts, so planted values meet different copy widths and row lengths.
  const BlockGeometry geometries[] = {{80, 4, 64}, {18, 8, 16}, {70, 32, 4}, {9, 3, 5},
                                      {6, 6, 7},   {24, 4, 7},  {8, 4, 5}};

  for (const GuardCase& c : cases) {
    for (const Layout& layout : layouts) {
      for (const BlockGeometry& g : geometries) {
        SCOPED_TRACE(std::string(c.name) + " / " + layout.name + " / " + std::to_string(g.total_channels) + " of " +
                     std::to_string(g.slice_channels) + " x " + std::to_string(g.frames));
        const size_t samples = size_t(g.total_channels) * g.frames;
        std::vector<float> block(samples);
        for (unsigned f = 0; f < g.frames; ++f)
          for (unsigned ch = 0; ch < g.total_channels; ++ch)
            block[size_t(f) * g.total_channels + ch] = quiet_value(ch, f);
        // Planted values go to the middle of equal stretches. With 8 values in a 40-sample block
        // the stride is 5 and they land at 2, 7 and so on up to 37, within the block and on
        // separate samples.
        const size_t stride = samples / c.planted.size();
        for (size_t k = 0; k < c.planted.size(); ++k) block[k * stride + stride / 2] = c.planted[k];
        // What the network guard makes of the same samples.
        std::vector<float> want = block;
        const kel::driver::GuardedSamples want_changed = kel::driver::guard_network_samples(want.data(), want.size());
        // The table's counts are checked against the network guard first, so the assembler below
        // is compared with that guard's own results.
        ASSERT_EQ(want_changed.non_finite, c.non_finite);
        ASSERT_EQ(want_changed.limited, c.limited);

        // The block cut into slices in the layout.
        const unsigned slices = (g.total_channels + g.slice_channels - 1) / g.slice_channels;
        std::vector<std::vector<float>> payloads(slices);
        for (unsigned i = 0; i < slices; ++i) {
          const unsigned first = i * g.slice_channels;
          const unsigned width = std::min<unsigned>(g.slice_channels, g.total_channels - first);
          payloads[i].resize(size_t(width) * g.frames);
          for (unsigned f = 0; f < g.frames; ++f)
            for (unsigned ch = 0; ch < width; ++ch) {
              const size_t at = (layout.flags & kFrameMajor) ? size_t(f) * width + ch : size_t(ch) * g.frames + f;
              payloads[i][at] = block[size_t(f) * g.total_channels + first + ch];
            }
        }
        // Kept to show later that guarding changes the assembler's copy and not the sender's
        // buffer.
        const auto sent = payloads;

        // The run without the guard proves that the copy itself leaves odd bit patterns alone, so
        // changes in the guarded run come from the guard.
        for (const bool guard : {true, false}) {
          BlockAssembler a(samples);
          ASSERT_TRUE(a.configure(g));
          // Set before the first push, because samples may be copied as soon as a slice arrives.
          a.guard_samples(guard);
          if (layout.held) a.hold_payloads();
          BlockPushResult out;
          for (unsigned i = 0; i < slices; ++i) {
            const unsigned first = i * g.slice_channels;
            out = a.push_slice(3, uint16_t(first), uint16_t(payloads[i].size() / g.frames), g.total_channels, g.frames,
                               layout.flags, payloads[i].data(), 0);
          }
          // The completed block is read after the release, so out.samples must stay valid once the
          // hold ends.
          if (layout.held) a.release_payloads();
          ASSERT_EQ(int(out.kind), int(BlockPushKind::Complete));
          ASSERT_EQ(out.sample_count, samples);
          // Bit for bit: the guarded samples as the network guard leaves them, unguarded ones as sent.
          const std::vector<float>& expected = guard ? want : block;
          // Bits are compared because float equality would fail on a NaN that was copied correctly
          // and would accept 0.0 in place of -0.0.
          for (size_t i = 0; i < samples; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(out.samples[i]), std::bit_cast<uint32_t>(expected[i]))
                << "guard " << guard << " sample " << i;
          const kel::driver::GuardedSamples changed = a.take_guarded();
          EXPECT_EQ(changed.non_finite, guard ? c.non_finite : 0u);
          EXPECT_EQ(changed.limited, guard ? c.limited : 0u);
          EXPECT_EQ(a.take_guarded().non_finite + a.take_guarded().limited, 0u) << "taking the counts clears them";
          for (unsigned i = 0; i < slices; ++i)
            ASSERT_EQ(std::memcmp(payloads[i].data(), sent[i].data(), sent[i].size() * sizeof(float)), 0)
                << "the payloads stay as they came";
        }
      }
    }
  }
}

TEST(BlockAssembler, StreamingNeverAllocates) {
  // The assembler and the payloads are made before the counter starts, so their allocations are
  // left out. The loop calls push_slice directly, since the fixture's push builds a vector each
  // time.
  Stream s({80, 4, 64});
  std::vector<std::vector<float>> payloads;
  for (unsigned i = 0; i < 20; ++i) payloads.push_back(slice_payload(1, i * 4, 4, 64, kFrameMajor));
  kel::test::AllocationCounter counter;
  uint32_t seq = 100;
  for (int block = 0; block < 50; ++block, ++seq) {
    for (unsigned i = 0; i < 20; ++i) {
      // Blocks 1, 6, 11 and so on lose slices 0, 3, 6 up to 18, seven of 20, and are flushed by
      // the next block's first slice. The flush path is thus covered along with normal completion.
      if (block % 5 == 1 && i % 3 == 0) continue;  // some incomplete blocks
      s.a.push_slice(seq, uint16_t(i * 4), 4, 80, 64, kFrameMajor, payloads[i].data(), seq);
    }
    // One or two behind the expected sequence, depending on whether the block just sent was
    // completed, and so late either way.
    s.a.push_slice(seq - 1, 0, 4, 80, 64, kFrameMajor, payloads[0].data(), 0);  // late
  }
  s.a.push_slice(seq - 5000, 0, 4, 80, 64, 0, payloads[0].data(), 0);  // restart
  s.a.restart_at(7);
  BlockPushResult pending;
  // Nothing is pending at this point; the call is made so that asking is covered by the allocation
  // count too.
  s.a.take_pending(pending);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
