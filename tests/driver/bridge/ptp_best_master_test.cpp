/*
 * Checks the comparison that decides whether a candidate clock replaces the current best one. Most
 * cases change one or two fields of a common base and compare the result with that base, so the
 * outcome depends on those fields alone.
 */
#include "driver/bridge/ptp_best_master.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

// The identity stands first here but is compared late, after priority2 and before steps_removed.
constexpr PtpDataset kBase{0x8000000000000010ull, 128, 248, 0xFE, 0xFFFF, 128, 0};

// Starts from a fresh copy for each case. A plain function pointer is enough because the lambdas
// capture nothing.
PtpDataset with(void (*change)(PtpDataset&)) {
  PtpDataset d = kBase;
  change(d);
  return d;
}

struct Case {
  const char* what;
  PtpDataset candidate;
  bool better;
};

TEST(PtpBestMaster, FirstDifferingFieldDecidesLowerWins) {
  const Case cases[] = {
      {"equal data set", kBase, false},
      {"lower priority1", with([](PtpDataset& d) { d.priority1 = 127; }), true},
      {"higher priority1 beats a better class", with([](PtpDataset& d) { d.priority1 = 129; d.clock_class = 6; }), false},
      {"lower clock class", with([](PtpDataset& d) { d.clock_class = 6; }), true},
      {"lower class beats worse accuracy", with([](PtpDataset& d) { d.clock_class = 247; d.clock_accuracy = 0xFF; }), true},
      {"lower accuracy value", with([](PtpDataset& d) { d.clock_accuracy = 0x20; }), true},
      {"lower variance", with([](PtpDataset& d) { d.variance = 0x4E5D; }), true},
      {"lower priority2", with([](PtpDataset& d) { d.priority2 = 127; }), true},
      {"higher priority2 beats a lower identity", with([](PtpDataset& d) { d.priority2 = 129; d.identity = 1; }), false},
      {"lower identity", with([](PtpDataset& d) { d.identity = 0x8000000000000001ull; }), true},
      {"higher identity", with([](PtpDataset& d) { d.identity = 0xFF00000000000000ull; }), false},
      {"identity decides before steps removed",
       with([](PtpDataset& d) { d.identity = 0x8000000000000011ull; d.steps_removed = 0; }), false},
  };
  // Equal data sets give false, so a tie does not replace the current best.
  for (const auto& c : cases) EXPECT_EQ(ptp_candidate_is_better(c.candidate, kBase), c.better) << c.what;
}

TEST(PtpBestMaster, StepsRemovedBreaksOnlyAFullTie) {
  PtpDataset best = kBase;
  best.steps_removed = 2;
  PtpDataset candidate = kBase;
  candidate.steps_removed = 1;
  EXPECT_TRUE(ptp_candidate_is_better(candidate, best));
  // Asked the other way round, so that an answer of true for both orders would fail.
  EXPECT_FALSE(ptp_candidate_is_better(best, candidate));
}

TEST(PtpBestMaster, ComparisonIsUnsigned) {
  PtpDataset candidate = kBase;
  candidate.identity = 0x7FFFFFFFFFFFFFFFull;
  PtpDataset best = kBase;
  // Read as signed, this would be the smallest number and win; unsigned, 0x7FFFFFFFFFFFFFFF is one
  // lower.
  best.identity = 0x8000000000000000ull;
  EXPECT_TRUE(ptp_candidate_is_better(candidate, best));
}

}  // namespace
}  // namespace kel
