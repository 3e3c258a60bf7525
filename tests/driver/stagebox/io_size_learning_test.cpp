/*
 * Checks a size-learning rule that works on the caller's two numbers, learned and candidate,
 * passed by pointer. Each case plays a list of sizes in order, carrying both numbers and the
 * settled flag from one step to the next. After each step the returned Step and both numbers must
 * match the table.
 */
#include "driver/stagebox/io_size_learning.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::driver {
namespace {

using Step = IoSizeLearning::Step;

// One size shown to the rule, with the step it must return and the values it must leave in the
// caller's two numbers.
struct SeenSize {
  uint64_t size;
  Step step;
  uint32_t learned_after;
  uint32_t candidate_after;
};

// The starting state and the sizes that follow. Order matters in seen, since each entry starts
// from what the one before it left; learned = 0 stands for nothing learned yet.
struct LearningCase {
  const char* name;
  bool settled;
  uint32_t learned;
  std::vector<SeenSize> seen;
};

TEST(IoSizeLearning, AdoptsAPowerOfTwoAtOnceAndAnyOtherSizeOnlyWhenItRepeats) {
  const LearningCase cases[] = {
      {.name = "nothing learned: a power of two at first sight",
       .settled = false,
       .learned = 0,
       .seen = {{.size = 256, .step = Step::kAdopted, .learned_after = 256, .candidate_after = 0}}},
      {.name = "nothing learned: another size twice",
       .settled = false,
       .learned = 0,
       .seen = {{.size = 300, .step = Step::kCandidate, .learned_after = 0, .candidate_after = 300},
                {.size = 300, .step = Step::kAdopted, .learned_after = 300, .candidate_after = 0}}},
      {.name = "settled: a power of two must repeat",
       .settled = true,
       .learned = 512,
       .seen = {{.size = 256, .step = Step::kCandidate, .learned_after = 512, .candidate_after = 256},
                {.size = 256, .step = Step::kAdopted, .learned_after = 256, .candidate_after = 0}}},
      {.name = "the learned size clears a candidate",
       .settled = true,
       .learned = 512,
       .seen = {{.size = 300, .step = Step::kCandidate, .learned_after = 512, .candidate_after = 300},
                {.size = 512, .step = Step::kSame, .learned_after = 512, .candidate_after = 0},
                {.size = 300, .step = Step::kCandidate, .learned_after = 512, .candidate_after = 300}}},
      {.name = "sizes beyond the range are ignored and clear the candidate",
       .settled = false,
       .learned = 0,
       .seen = {{.size = 300, .step = Step::kCandidate, .learned_after = 0, .candidate_after = 300},
                {.size = 8, .step = Step::kIgnored, .learned_after = 0, .candidate_after = 0},
                {.size = 8192, .step = Step::kIgnored, .learned_after = 0, .candidate_after = 0},
                {.size = 0, .step = Step::kIgnored, .learned_after = 0, .candidate_after = 0},
                {.size = uint64_t{1} << 40, .step = Step::kIgnored, .learned_after = 0, .candidate_after = 0}}},
      {.name = "the range's ends are IO sizes",
       .settled = false,
       .learned = 0,
       .seen = {{.size = 16, .step = Step::kAdopted, .learned_after = 16, .candidate_after = 0},
                {.size = 4096, .step = Step::kCandidate, .learned_after = 16, .candidate_after = 4096}}},
  };
  for (const LearningCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t learned = c.learned;
    // Each case starts without a candidate, so a first sighting can never count as a repeat.
    uint32_t candidate = 0;
    bool settled = c.settled;
    for (const SeenSize& s : c.seen) {
      SCOPED_TRACE(s.size);
      EXPECT_EQ(IoSizeLearning::see(s.size, settled, &learned, &candidate), s.step);
      EXPECT_EQ(learned, s.learned_after);
      EXPECT_EQ(candidate, s.candidate_after);
      // Adoption settles the size for the rest of the case, and the test has to carry that forward
      // itself. In the last case 16 is adopted at once, so 4096, though a power of two, becomes
      // only a candidate.
      settled = settled || s.step == Step::kAdopted;
    }
  }
}

}  // namespace
}  // namespace kel::driver
