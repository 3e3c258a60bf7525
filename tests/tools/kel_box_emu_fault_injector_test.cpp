/*
 * Feeds numbered datagrams through the fault injector and checks which ones leave, in what order,
 * and what is counted. A recorder stands in for the socket, so an expected run is just a list of
 * numbers. Chances of 0 and 100 percent give exact results; those in between are checked by range
 * or by repeating a seed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/kel-box-emu/fault_injector.h"

namespace kel::boxemu {
namespace {

// Datagrams that carry only their number (one byte), and a recorder of what leaves.
struct Recorder {
  std::vector<int> order;
  kel::driver::SendStep step() {
    return kel::driver::SendStep(
        [](void* self, const uint8_t* d, size_t, uint16_t, uint16_t) {
          static_cast<Recorder*>(self)->order.push_back(d[0]);
        },
        this);
  }
};

std::vector<int> run(FaultInjector& f, int count) {
  Recorder r;
  for (int i = 0; i < count; ++i) {
    const uint8_t d = uint8_t(i);
    f.pass(&d, 1, r.step());
  }
  // Without the flush, a datagram still held back for reordering would be missing from the list.
  f.flush(r.step());
  return r.order;
}

TEST(FaultInjector, WithoutFaultsEveryDatagramLeavesOnceInOrder) {
  FaultInjector f(FaultSettings{}, 1);
  EXPECT_EQ(run(f, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(f.drop_block());
  EXPECT_EQ(f.counts().dropped_slices + f.counts().duplicated + f.counts().reordered, 0u);
}

TEST(FaultInjector, CertainFaultsDoExactlyWhatTheyName) {
  // The four settings are the percent chances for dropping a block, dropping a slice, duplicating
  // and reordering, in that order.
  const struct {
    FaultSettings settings;
    std::vector<int> leaves;
  } cases[] = {
      {{0, 100, 0, 0}, {}},
      {{0, 0, 100, 0}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
      {{0, 0, 0, 100}, {1, 0, 3, 2, 4}},  // the last one held back leaves at the flush
  };
  for (const auto& c : cases) {
    FaultInjector f(c.settings, 7);
    EXPECT_EQ(run(f, 5), c.leaves);
  }
}

TEST(FaultInjector, ReorderedAndDuplicatedDatagramsAreCounted) {
  FaultInjector reorder(FaultSettings{0, 0, 0, 100}, 1);
  run(reorder, 6);
  // Reordering works in pairs: 0 is held, 1 leaves, then 0 follows. Six datagrams make three swaps
  // and leave none held.
  EXPECT_EQ(reorder.counts().reordered, 3u);
  EXPECT_FALSE(reorder.holding());
  FaultInjector dup(FaultSettings{0, 0, 100, 0}, 1);
  run(dup, 6);
  EXPECT_EQ(dup.counts().duplicated, 6u);
}

TEST(FaultInjector, WholeBlocksDropAtTheirRate) {
  FaultInjector all(FaultSettings{100, 0, 0, 0}, 3);
  FaultInjector quarter(FaultSettings{25, 0, 0, 0}, 3);
  int dropped = 0;
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(all.drop_block());
    dropped += quarter.drop_block() ? 1 : 0;
  }
  EXPECT_EQ(all.counts().dropped_blocks, 20000u);
  // A quarter of 20000 is 5000; the seed is fixed, so the count is the same on each run.
  EXPECT_GT(dropped, 4600);
  EXPECT_LT(dropped, 5400);
  EXPECT_EQ(quarter.counts().dropped_blocks, uint64_t(dropped));
}

TEST(FaultInjector, TheSameSeedRepeatsTheSameRun) {
  const FaultSettings mixed{0, 20, 20, 20};
  FaultInjector a(mixed, 99), b(mixed, 99), c(mixed, 100);
  const std::vector<int> ra = run(a, 200);
  EXPECT_EQ(ra, run(b, 200));
  EXPECT_NE(ra, run(c, 200));
}

TEST(FaultInjector, ADatagramTooLongToHoldIsNeverReordered) {
  FaultInjector f(FaultSettings{0, 0, 0, 100}, 1);
  // One byte over what the injector can hold, so it goes straight out even at 100 percent.
  std::vector<uint8_t> big(FaultInjector::kMaxDatagram + 1, 9);
  Recorder r;
  f.pass(big.data(), big.size(), r.step());
  EXPECT_EQ(r.order, (std::vector<int>{9}));
  EXPECT_EQ(f.counts().reordered, 0u);
}

}  // namespace
}  // namespace kel::boxemu
