/*
 * Sends small numbered datagrams through the fault injector and compares what leaves, and in which
 * order, with the expected list. The four numbers of DatagramFaults are percentages for dropped
 * blocks, dropped datagrams, duplicates and reordering, in that order. Rates of 0 and 100 give
 * exact results, a rate of 25 is checked within a range, and mixed rates are checked by repeating
 * or pinning a seed.
 */
#include "tools/emu-support/datagram_fault_injector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kel::emu {
namespace {

constexpr size_t kMaxHeld = 9000;

// Datagrams that carry only their number (one byte); what leaves, in order.
std::vector<int> run(DatagramFaultInjector& f, int count) {
  std::vector<int> order;
  const auto record = [&](const uint8_t* d, size_t) { order.push_back(d[0]); };
  for (int i = 0; i < count; ++i) {
    // The number has to fit in one byte, so a count above 256 would repeat numbers; the largest
    // used here is 200.
    const uint8_t d = uint8_t(i);
    f.pass(&d, 1, record);
  }
  // Without the flush a datagram still held after the last pass would be absent from the order.
  f.flush(record);
  return order;
}

TEST(DatagramFaultInjector, WithoutFaultsEveryDatagramLeavesOnceInOrder) {
  DatagramFaultInjector f(DatagramFaults{}, 1, kMaxHeld);
  EXPECT_EQ(run(f, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(f.drop_block());
  EXPECT_EQ(f.counts().dropped_datagrams + f.counts().duplicated + f.counts().reordered, 0u);
}

TEST(DatagramFaultInjector, CertainFaultsDoExactlyWhatTheyName) {
  // With duplicates and reordering both certain, 0 is held, 1 leaves twice and then lets 0 go
  // once. The pair 2 and 3 repeats this, and 4 finds no successor.
  const struct {
    DatagramFaults faults;
    std::vector<int> leaves;
  } cases[] = {
      {{0, 100, 0, 0}, {}},
      {{0, 0, 100, 0}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
      {{0, 0, 0, 100}, {1, 0, 3, 2, 4}},          // the last one held back leaves at the flush
      {{0, 0, 100, 100}, {1, 1, 0, 3, 3, 2, 4}},  // a held datagram leaves after the next one's duplicate
  };
  for (const auto& c : cases) {
    DatagramFaultInjector f(c.faults, 7, kMaxHeld);
    EXPECT_EQ(run(f, 5), c.leaves);
  }
}

TEST(DatagramFaultInjector, EveryFaultIsCounted) {
  DatagramFaultInjector reorder(DatagramFaults{0, 0, 0, 100}, 1, kMaxHeld);
  run(reorder, 6);
  // Of six datagrams 0, 2 and 4 are held and 1, 3 and 5 release them, so three are counted and
  // none is left over.
  EXPECT_EQ(reorder.counts().reordered, 3u);
  EXPECT_FALSE(reorder.holding());
  DatagramFaultInjector dup(DatagramFaults{0, 0, 100, 0}, 1, kMaxHeld);
  run(dup, 6);
  EXPECT_EQ(dup.counts().duplicated, 6u);
  DatagramFaultInjector drop(DatagramFaults{0, 100, 0, 0}, 1, kMaxHeld);
  run(drop, 6);
  EXPECT_EQ(drop.counts().dropped_datagrams, 6u);
}

TEST(DatagramFaultInjector, WholeBlocksDropAtTheirRate) {
  DatagramFaultInjector all(DatagramFaults{100, 0, 0, 0}, 3, kMaxHeld);
  DatagramFaultInjector quarter(DatagramFaults{25, 0, 0, 0}, 3, kMaxHeld);
  int dropped = 0;
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(all.drop_block());
    dropped += quarter.drop_block() ? 1 : 0;
  }
  EXPECT_EQ(all.counts().dropped_blocks, 20000u);
  // The expected count is 5000 with a standard deviation of about 61, so the margin of 400 is more
  // than six deviations wide.
  EXPECT_GT(dropped, 4600);
  EXPECT_LT(dropped, 5400);
  EXPECT_EQ(quarter.counts().dropped_blocks, uint64_t(dropped));
}

TEST(DatagramFaultInjector, TheSameSeedRepeatsTheSameRun) {
  const DatagramFaults mixed{0, 20, 20, 20};
  DatagramFaultInjector a(mixed, 99, kMaxHeld), b(mixed, 99, kMaxHeld), c(mixed, 100, kMaxHeld);
  const std::vector<int> ra = run(a, 200);
  EXPECT_EQ(ra, run(b, 200));
  // Only the seed differs here, so the inequality shows that the seed reaches the decisions.
  EXPECT_NE(ra, run(c, 200));
}

// Pinned so that a seed given to either emulator keeps naming the same run: seed 42 with 30 %
// of each datagram fault over the datagrams 0..19.
TEST(DatagramFaultInjector, ASeedGivesThePinnedDecisions) {
  DatagramFaultInjector f(DatagramFaults{0, 30, 30, 30}, 42, kMaxHeld);
  // Datagrams 1, 8, 11, 13 and 18 are dropped, and 2, 7, 12 and 19 leave twice: 20 - 5 + 4 = 19
  // entries. A dropped datagram does not release a held one: 0 waits past the lost 1 and leaves
  // after both copies of 2.
  EXPECT_EQ(run(f, 20), (std::vector<int>{2, 2, 0, 4, 3, 6, 5, 7, 7, 10, 9, 12, 12, 14, 15, 16, 19, 19, 17}));
}

TEST(DatagramFaultInjector, ADatagramTooLongToHoldIsNeverReordered) {
  DatagramFaultInjector f(DatagramFaults{0, 0, 0, 100}, 1, kMaxHeld);
  EXPECT_EQ(f.max_held(), kMaxHeld);
  // One byte over the limit: although reordering is certain, it leaves within pass, with no flush.
  std::vector<uint8_t> big(kMaxHeld + 1, 9);
  std::vector<int> order;
  f.pass(big.data(), big.size(), [&](const uint8_t* d, size_t) { order.push_back(d[0]); });
  EXPECT_EQ(order, (std::vector<int>{9}));
  EXPECT_EQ(f.counts().reordered, 0u);
}

TEST(DatagramFaultInjector, AHeldDatagramLeavesWholeAfterTheNextOne) {
  DatagramFaultInjector f(DatagramFaults{0, 0, 0, 100}, 1, kMaxHeld);
  std::vector<std::vector<uint8_t>> leaves;
  // Keeps the bytes too, so a held datagram that was cut short or overwritten by its shorter
  // successor would show.
  const auto record = [&](const uint8_t* d, size_t n) { leaves.emplace_back(d, d + n); };
  const std::vector<uint8_t> first = {1, 2, 3}, second = {4, 5};
  f.pass(first.data(), first.size(), record);
  EXPECT_TRUE(f.holding());
  EXPECT_TRUE(leaves.empty());
  f.pass(second.data(), second.size(), record);  // one datagram is held at a time: this one leaves
  EXPECT_FALSE(f.holding());
  EXPECT_EQ(leaves, (std::vector<std::vector<uint8_t>>{second, first}));
}

}  // namespace
}  // namespace kel::emu
