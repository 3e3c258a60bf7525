/*
 * Feeds sequence numbers to a SequenceJumpGate and checks which are admitted and how many count as
 * strays. The caller owns the expected sequence and moves it on only after an admitted datagram. A
 * refused one becomes a candidate that a close follower can confirm.
 */
#include "common/audio/sequence_jump_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::driver {
namespace {

struct GateCase {
  const char* name;
  std::vector<uint32_t> sequences;  // pushed in order; expected is one past the last one taken
  std::vector<bool> taken;
  uint64_t strays;
};

// The stream's expected sequence follows what was taken, as a receiver's would.
TEST(SequenceJumpGate, FarJumpsAheadWaitForAConfirmingDatagram) {
  const GateCase cases[] = {
      {"first sequence", {5000}, {true}, 0},
      {"in order and small steps", {10, 11, 13, 13, 12}, {true, true, true, true, true}, 0},
      {"the furthest step taken at once", {10, 28}, {true, true}, 0},
      {"one beyond is a stray", {10, 29, 11}, {true, false, true}, 1},
      {"a stray then the stream", {10, 710, 11, 12}, {true, false, true, true}, 1},
      {"a jump confirmed by the next", {10, 710, 711, 712}, {true, false, true, true}, 1},
      {"a repeat of the stray confirms nothing", {10, 710, 710, 711}, {true, false, false, true}, 2},
      {"a confirmation too far from the candidate", {10, 710, 728, 729}, {true, false, false, true}, 2},
      {"steps back pass", {1000, 10, 11}, {true, true, true}, 0},
      {"across the wrap", {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, {true, true, true, true}, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With 17, after 10 the expected sequence is 11: 28 is 17 ahead and passes, 29 is 18 ahead and
    // is held back. A confirmation is measured from the candidate itself, so 711 confirms 710, but
    // 728, 18 away, becomes a new candidate that 729 confirms.
    SequenceJumpGate gate(17);
    uint32_t expected = 0;
    for (size_t i = 0; i < c.sequences.size(); ++i) {
      const bool taken = gate.admit(c.sequences[i], expected);
      EXPECT_EQ(taken, c.taken[i]) << i;
      // Unsigned arithmetic wraps, so 0xFFFFFFFF is followed by 0.
      if (taken) expected = c.sequences[i] + 1;
    }
    EXPECT_EQ(gate.strays(), c.strays);
  }
}

TEST(SequenceJumpGate, ForgetTakesTheNextSequenceAsTheStreamAgain) {
  SequenceJumpGate gate(16);
  ASSERT_TRUE(gate.admit(10, 0));
  ASSERT_FALSE(gate.admit(900, 11));
  gate.forget();
  // 5000 is far beyond 11 and is still taken, as a first sequence would be. The stray count
  // survives forget().
  EXPECT_TRUE(gate.admit(5000, 11));
  EXPECT_EQ(gate.strays(), 1u);
}

}  // namespace
}  // namespace kel::driver
