/*
 * Checks the emulator's random generator: its sequence against fixed values, its percent chances
 * at both ends, and the ranges of its fraction and whole-number draws.
 */
#include "tools/emu-support/seeded_random.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kel::emu {
namespace {

TEST(SeededRandom, FollowsSplitmix64SoASeedNamesTheSameRunEverywhere) {
  SeededRandom zero(0);
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
  SeededRandom a(1234), b(1234);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next(), b.next());
}

TEST(SeededRandom, ChanceAtTheEndsIsNeverAndAlwaysAndZeroDrawsNothing) {
  SeededRandom r(7), untouched(7);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(r.chance(0));
    EXPECT_TRUE(r.chance(100));
    // This one draw per round stands for chance(100), so the last comparison also fails if that
    // call takes no value or two.
    untouched.next();
  }
  EXPECT_EQ(r.next(), untouched.next());  // chance(0) took no value from the sequence
}

TEST(SeededRandom, UnitAndUpToStayInTheirRanges) {
  SeededRandom r(3);
  uint64_t seen_top = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = r.unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    const uint64_t v = r.up_to(4);
    EXPECT_LE(v, 4u);
    // The bound itself can be drawn: up_to(4) gives 0 to 4, not 0 to 3.
    seen_top += v == 4 ? 1 : 0;
  }
  EXPECT_GT(seen_top, 0u);
  EXPECT_EQ(r.up_to(0), 0u);
}

}  // namespace
}  // namespace kel::emu
