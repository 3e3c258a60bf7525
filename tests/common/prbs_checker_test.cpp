/*
 * Drives a PrbsChecker one sample at a time with a known reference stream and checks what it
 * reports about locking, errors and slips. The usual path is reset(), which builds the reference,
 * then Stream::feed(), which plays a run of reference indices; a jump in the index acts as lost or
 * repeated samples. The first 32 samples of a search serve for alignment and are not compared, so
 * expected counts are the samples fed less 32. The running index returned by feed() ties one step
 * to the next.
 */
#include "common/test_signal/prbs_checker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/common/prbs_test_signal.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

// This is also the seed that a zero seed falls back to, which the prepare_reference test relies
// on.
constexpr uint32_t kSeed = 0x12345678u;
// The length that reset(seed, 0) gives the reference. Stream has to wrap at the same length, or
// the two would part at the end of the first period.
constexpr uint32_t kN = 48000;

// The received stream: reference samples from an index, wrapping at the period.
class Stream {
 public:
  explicit Stream(uint32_t seed = kSeed, uint32_t length = kN) : ref_(test_signal::sequence(seed, length)) {}
  float at(int64_t index) const {
    const int64_t n = int64_t(ref_.size());
    // The second modulo brings negative indices into range, since % keeps the sign of its left
    // operand. Index -3 gives (-3 + 48000) % 48000 = 47997; the slip case {5, 20, -60} needs this.
    return ref_[size_t(((index % n) + n) % n)];
  }
  // Feeds count samples starting at reference index from; returns the index after the last one.
  int64_t feed(PrbsChecker& checker, int64_t from, uint32_t count) const {
    for (uint32_t i = 0; i < count; ++i) checker.check_sample(at(from + i));
    // The result is not wrapped, so callers can add a slip to it and go on past the period.
    return from + count;
  }

 private:
  std::vector<float> ref_;
};

TEST(PrbsChecker, ReferenceMatchesBitLevelModel) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(0x600DF00Du, 0));
  const std::vector<float> model = test_signal::sequence(0x600DF00Du, kN);
  ASSERT_EQ(checker.reference().size(), kN);
  // Comparing bit patterns demands exact equality and also tells 0.0 from -0.0, which == does not.
  for (uint32_t i = 0; i < kN; ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(checker.reference().at(i)), std::bit_cast<uint32_t>(model[i])) << i;
}

TEST(PrbsChecker, LocksAfter32SamplesMidSequenceWithoutErrors) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  // One sample short of the alignment window, so the lock has to appear on exactly the next
  // sample.
  int64_t at = stream.feed(checker, 12345, 31);
  EXPECT_FALSE(checker.locked());
  at = stream.feed(checker, at, 1);
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.locks(), 1u);
  EXPECT_EQ(checker.position(), 12345u + 32);
  EXPECT_EQ(checker.compared(), 0u);
  stream.feed(checker, at, 1000);
  EXPECT_EQ(checker.compared(), 1000u);
  EXPECT_EQ(checker.errors(), 0u);
  EXPECT_EQ(checker.relocks(), 0u);
}

TEST(PrbsChecker, StreamWrapsPastEndOfReference) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  // Alignment uses 47900 to 47931, which leaves 300 - 32 = 268 compared samples. The last index is
  // 48199, so the next position is 48200 - 48000 = 200.
  stream.feed(checker, kN - 100, 300);  // aligned across nothing, then crosses index 0
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.compared(), 268u);
  EXPECT_EQ(checker.errors(), 0u);
  EXPECT_EQ(checker.position(), 200u);

  PrbsChecker across;  // the 32-sample alignment window itself straddles the end
  ASSERT_TRUE(across.reset(kSeed, 0));
  // The window takes 10 samples from the end of the reference and 22 from its start, so a pattern
  // search that stopped at the last index would not find it.
  stream.feed(across, kN - 10, 100);
  EXPECT_TRUE(across.locked());
  EXPECT_EQ(across.errors(), 0u);
  EXPECT_EQ(across.compared(), 68u);
}

TEST(PrbsChecker, DuplicatePatternsStillAlignAtTheRightIndex) {
  // Seed 1 starts with runs of -1.0, so many indices share the first pattern.
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(1, 0));
  const Stream stream(1);
  // Starting at 1 rather than 0 makes a checker that takes the first index with a similar opening
  // report the wrong position.
  stream.feed(checker, 1, 32);
  ASSERT_TRUE(checker.locked());
  EXPECT_EQ(checker.position(), 33u);
  stream.feed(checker, 33, 500);
  EXPECT_EQ(checker.errors(), 0u);
}

TEST(PrbsChecker, OneWrongSampleIsCountedAndCapturedFromThatSample) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  // Uses indices 500 to 541: 32 align and 10 are compared, so the wrong sample stands in for index
  // 542.
  int64_t at = stream.feed(checker, 500, 32 + 10);
  checker.check_sample(0.25f);  // in place of reference index `at`
  // The index moves on past the replaced sample, because the stream has a bad value here and not a
  // slip. The checker must likewise advance, or the samples that follow would mismatch too.
  const int64_t wrong = at++;
  at = stream.feed(checker, at, 200);
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.errors(), 1u);
  // 10 before the wrong sample, the wrong one itself and 200 after it.
  EXPECT_EQ(checker.compared(), 211u);
  const PrbsChecker::MismatchCapture& capture = checker.current_capture();
  // The capture is full at 96 pairs: the wrong sample and the 95 after it, although 200 followed.
  ASSERT_EQ(capture.count, 96u);
  EXPECT_EQ(capture.received[0], 0.25f);
  EXPECT_EQ(capture.expected[0], stream.at(wrong));
  for (uint32_t k = 1; k < 96; ++k) {
    EXPECT_EQ(capture.received[k], stream.at(wrong + k)) << k;
    EXPECT_EQ(capture.expected[k], stream.at(wrong + k)) << k;
  }
  EXPECT_EQ(checker.published_capture().count, 0u);  // published only when the lock is lost
}

TEST(PrbsChecker, NanNeverMatches) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  int64_t at = stream.feed(checker, 0, 32);
  checker.check_sample(std::numeric_limits<float>::quiet_NaN());
  // The NaN took the place of index 32, so the stream resumes at 33. NaN compares unequal to
  // everything, so it must count as one error and leave the position in step.
  stream.feed(checker, at + 1, 10);
  EXPECT_EQ(checker.errors(), 1u);
}

// A number of wrong samples within one 64-sample window, and whether the lock should survive it.
struct WindowCase {
  uint32_t wrong;
  bool keeps_lock;
};

TEST(PrbsChecker, TwentyFourErrorsInOneWindowLoseTheLockTwentyThreeKeepIt) {
  for (const WindowCase c : {WindowCase{23, true}, WindowCase{24, false}, WindowCase{64, false}}) {
    PrbsChecker checker;
    ASSERT_TRUE(checker.reset(kSeed, 0));
    const Stream stream;
    // The lock falls on the last of these 32 samples, so the loop below fills the first comparison
    // window exactly.
    int64_t at = stream.feed(checker, 7000, 32);
    // One 64-sample window: every other sample wrong until c.wrong are.
    uint32_t wrong = 0;
    for (uint32_t k = 0; k < 64; ++k, ++at) {
      // Every other sample gives at most 32 wrong ones, so the case of 64 makes them all wrong.
      // With 24, the wrong ones are k = 0, 2, ... 46. The value 2.0 lies outside the signal's
      // range of -1 to 1 and cannot match by chance.
      const bool make_wrong = wrong < c.wrong && (c.wrong > 32 || k % 2 == 0);
      checker.check_sample(make_wrong ? 2.0f : stream.at(at));
      wrong += make_wrong;
    }
    // A count of 64 in the last case shows that the lock is judged at the end of the window, not
    // as soon as the 24th error arrives.
    EXPECT_EQ(checker.errors(), c.wrong) << c.wrong;
    EXPECT_EQ(checker.locked(), c.keeps_lock) << c.wrong;
    // relocks() rises when the lock is lost, before a new one has been found.
    EXPECT_EQ(checker.relocks(), c.keeps_lock ? 0u : 1u) << c.wrong;
    const PrbsChecker::MismatchCapture published = checker.published_capture();
    if (c.keeps_lock) {
      EXPECT_EQ(published.count, 0u);
    } else {
      EXPECT_EQ(published.count, 64u);  // from the first wrong sample to the end of the window
      EXPECT_EQ(published.received[0], 2.0f);
      EXPECT_EQ(published.expected[0], stream.at(7000 + 32));
    }
  }
}

TEST(PrbsChecker, ErrorsSplitAcrossTwoWindowsKeepTheLock) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  int64_t at = stream.feed(checker, 0, 32 + 44);  // 44 samples into the first window
  // The 40 errors are consecutive, so a sliding 64-sample window would hold them all and drop the
  // lock. Fixed windows see 20 and 20, both below 24.
  for (int k = 0; k < 40; ++k, ++at) checker.check_sample(-2.0f);  // 20 in this window, 20 in the next
  stream.feed(checker, at, 100);
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.errors(), 40u);
  EXPECT_EQ(checker.relocks(), 0u);
}

// One jump in the stream. The slip is applied to the index that follows the 32 alignment samples
// and the `before` samples.
struct SlipCase {
  int64_t start;  // reference index of the first sample
  uint32_t before;  // samples after lock before the slip
  int64_t slip;  // positive: samples lost, negative: samples repeated
};

TEST(PrbsChecker, SlipsAreMeasuredExactly) {
  const Stream stream;
  // The values of `before` put the jump at different places in a window: 64 is exactly on a
  // boundary, 17 and 130 are inside one. The last row tests the half-period limit.
  const SlipCase cases[] = {
      {1000, 100, 1},      {1000, 100, -1},    {1000, 130, 10},     {1000, 130, -10},
      {2000, 17, 100},     {2000, 17, -100},   {3000, 64, 999},     {3000, 64, -999},
      {4000, 200, 1000},   {4000, 200, -1000}, {kN - 300, 200, 1000},  // lost samples cross index 0
      {kN - 300, 200, -1000}, {kN - 40, 60, 5}, {5, 20, -60},           // repeats back across index 0
      {100, 50, 24000},    {100, 50, 24001},  {100, 50, -23999},
  };
  for (const SlipCase& c : cases) {
    PrbsChecker checker;
    ASSERT_TRUE(checker.reset(kSeed, 0));
    int64_t at = stream.feed(checker, c.start, 32 + c.before);
    ASSERT_TRUE(checker.locked());
    // 400 samples leave room to finish the damaged window, lose the lock, gather a new alignment
    // window and run on.
    at = stream.feed(checker, at + c.slip, 400);
    int64_t expected = c.slip;
    // A slip is known only modulo the period, so the shorter way round is reported. 24000 stays as
    // it is, while 24001 becomes 24001 - 48000 = -23999.
    if (expected > int64_t(kN / 2)) expected -= kN;
    EXPECT_TRUE(checker.locked()) << c.start << " " << c.slip;
    EXPECT_EQ(checker.relocks(), 1u) << c.start << " " << c.slip;
    EXPECT_EQ(checker.locks(), 2u) << c.start << " " << c.slip;
    EXPECT_EQ(checker.last_slip(), expected) << c.start << " " << c.slip;
    EXPECT_EQ(checker.total_slip(), expected) << c.start << " " << c.slip;
    const uint64_t errors = checker.errors();
    stream.feed(checker, at, 200);
    EXPECT_EQ(checker.errors(), errors) << "locked at the slipped position";
  }
}

TEST(PrbsChecker, SlipsAddUpInTotal) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  int64_t at = stream.feed(checker, 0, 100);
  at = stream.feed(checker, at + 10, 400);
  at = stream.feed(checker, at - 3, 400);
  // The index goes from 907 to 48897, which is 897 in the reference, hence -10. The total is 10 -
  // 3 - 10 = -3.
  at = stream.feed(checker, at + 47990, 400);  // the same as -10 around the period
  EXPECT_EQ(checker.relocks(), 3u);
  EXPECT_EQ(checker.last_slip(), -10);
  EXPECT_EQ(checker.total_slip(), -3);
}

TEST(PrbsChecker, ResetClearsCountersAndSearchState) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 0));
  const Stream stream;
  int64_t at = stream.feed(checker, 0, 100);
  stream.feed(checker, at + 10, 400);
  ASSERT_NE(checker.total_slip(), 0);
  ASSERT_TRUE(checker.reset(kSeed, 0));
  EXPECT_FALSE(checker.locked());
  EXPECT_EQ(checker.compared(), 0u);
  EXPECT_EQ(checker.errors(), 0u);
  EXPECT_EQ(checker.locks(), 0u);
  EXPECT_EQ(checker.relocks(), 0u);
  EXPECT_EQ(checker.last_slip(), 0);
  EXPECT_EQ(checker.total_slip(), 0);
  // First lock after a reset measures no slip.
  stream.feed(checker, 30000, 64);
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.last_slip(), 0);
}

TEST(PrbsChecker, PrepareKeepsAReferenceThatAlreadyMatches) {
  PrbsChecker checker;
  // Zero for both arguments selects the default seed and the default length of 48000.
  ASSERT_TRUE(checker.prepare_reference(0, 0));
  const float* built = checker.reference().data();
  EXPECT_TRUE(checker.reference().matches(0x12345678u, 48000));
  EXPECT_TRUE(checker.reference().matches(0x80000000u, 0));  // the same register start
  EXPECT_FALSE(checker.reference().matches(0x12345679u, 48000));
  EXPECT_FALSE(checker.reference().matches(0x12345678u, 47999));
  const Stream stream;
  stream.feed(checker, 0, 100);
  ASSERT_TRUE(checker.prepare_reference(0x12345678u, 48000));
  EXPECT_EQ(checker.reference().data(), built);
  // 100 samples less 32 for alignment. A rebuild could reuse the same storage, so the address
  // alone would not prove that nothing was reset.
  EXPECT_EQ(checker.compared(), 68u);  // counters stay
  ASSERT_TRUE(checker.prepare_reference(0x9u, 48000));
  EXPECT_TRUE(checker.reference().matches(0x9u, 48000));
}

TEST(PrbsChecker, EmptyReferenceChecksNothing) {
  PrbsChecker checker;
  // No reset() or prepare_reference() has run, so there is nothing to align with and the samples
  // must be ignored.
  for (int i = 0; i < 100; ++i) checker.check_sample(0.5f);
  EXPECT_FALSE(checker.locked());
  EXPECT_EQ(checker.compared(), 0u);
}

TEST(PrbsChecker, OtherLengthsAndLimits) {
  PrbsChecker checker;
  ASSERT_TRUE(checker.reset(kSeed, 1000));
  EXPECT_EQ(checker.reference().size(), 1000u);
  const Stream stream(kSeed, 1000);
  // The wrap at 1000 comes after 10 samples, inside the alignment window, and the reference is
  // then run through again without errors.
  stream.feed(checker, 990, 500);
  EXPECT_TRUE(checker.locked());
  EXPECT_EQ(checker.errors(), 0u);

  EXPECT_FALSE(checker.reset(kSeed, PrbsReference::kMaxLength + 1));
  // A refused length leaves no reference at all, not the earlier one of 1000 samples.
  EXPECT_TRUE(checker.reference().empty());
}

TEST(PrbsChecker, CheckingAndDefaultRebuildDoNotAllocate) {
  PrbsChecker checker;
  const Stream stream;
  // Constructed after the checker and the stream, whose own allocations must not be counted.
  kel::test::AllocationCounter counter;
  ASSERT_TRUE(checker.reset(kSeed, 0));  // room for 48000 was reserved at construction
  int64_t at = stream.feed(checker, 0, 1000);
  at = stream.feed(checker, at + 17, 1000);  // slip: lock loss, publication, search, relock
  // 100 wrong samples are enough to spoil a window wherever they start in it. The value 3.0 is not
  // in the signal, so the search that follows finds no lock, yet relocks() still reaches 2.
  for (int k = 0; k < 100; ++k) checker.check_sample(3.0f);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(checker.relocks(), 2u);
}

}  // namespace
}  // namespace kel::driver
