/*
 * Checks PrbsGenerator against fixed values and against the bit-level model, comparing bit
 * patterns so that a rounding difference in the last place fails. The static functions give the
 * start state, the step and the conversion to a sample; next() and generate() must produce the
 * same sequence from them, restarting from the seed after each period.
 */
#include "common/test_signal/prbs_generator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "tests/common/prbs_test_signal.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(PrbsGenerator, FirstSamplesOfDefaultSeedMatchGoldenVector) {
  // States and sample bit patterns for seed 0x12345678, worked out independently of this code.
  const uint32_t states[8] = {0x2468acf0, 0x48d159e0, 0x11a2b3c0, 0x23456780,
                              0x468acf00, 0x0d159e01, 0x1a2b3c03, 0x34567807};
  // A sample is state / 2^30 - 1. The fifth state, 0x468acf00, gives about 1.1022 - 1 = 0.1022,
  // which is 0x3dd159e0.
  const uint32_t samples[8] = {0xbedcba98, 0x3e0d15a0, 0xbf397531, 0xbee5d4c4,
                               0x3dd159e0, 0xbf4ba988, 0xbf175310, 0xbe3a9880};
  PrbsGenerator gen;
  uint32_t state = PrbsGenerator::initial_state(PrbsGenerator::kDefaultSeed);
  for (int i = 0; i < 8; ++i) {
    // The step comes before the conversion, so the start state itself is not output. A step shifts
    // left within 31 bits and feeds in bit 27 XOR bit 30: 0x468acf00 has bit 30 set and bit 27
    // clear, so the next state ends in 1, 0x0d159e01.
    state = PrbsGenerator::step(state);
    EXPECT_EQ(state, states[i]) << i;
    EXPECT_EQ(bits(PrbsGenerator::sample_of(state)), samples[i]) << i;
    EXPECT_EQ(bits(gen.next()), samples[i]) << i;
  }
}

TEST(PrbsGenerator, WholePeriodMatchesBitLevelModelForSeveralSeeds) {
  for (uint32_t seed : {0x12345678u, 1u, 0x7FFFFFFFu, 0xDEADBEEFu, 0x40000000u, 0x00ABCDEFu}) {
    const std::vector<float> model = test_signal::sequence(seed, 48000);
    PrbsGenerator gen(seed);
    size_t differences = 0;
    // Counting the differences gives one failure per seed instead of up to 48000 messages.
    for (uint32_t i = 0; i < 48000; ++i) differences += bits(gen.next()) != bits(model[i]);
    EXPECT_EQ(differences, 0u) << std::hex << seed;
  }
}

TEST(PrbsGenerator, ZeroSeedsStartFromDefaultState) {
  // Seeds whose low 31 bits are zero would stall the register.
  for (uint32_t seed : {0u, 0x80000000u}) {
    EXPECT_EQ(PrbsGenerator::initial_state(seed), 0x12345678u);
    PrbsGenerator gen(seed);
    PrbsGenerator reference(0x12345678u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bits(gen.next()), bits(reference.next()));
  }
  // Bit 31 of the seed is dropped, since the register holds 31 bits.
  EXPECT_EQ(PrbsGenerator::initial_state(0x80000005u), 5u);
}

TEST(PrbsGenerator, SequenceRestartsFromSeedEveryPeriod) {
  PrbsGenerator gen(0x2468ACE0u, 48000);
  std::vector<float> first(48000);
  gen.generate(first.data(), 48000);
  // The position stays at 48000 after a full period and not 0; the restart happens when the next
  // sample is asked for.
  EXPECT_EQ(gen.position(), 48000u);
  for (uint32_t i = 0; i < 48000; ++i) ASSERT_EQ(bits(gen.next()), bits(first[i])) << i;

  PrbsGenerator zero_period(7, 0);
  EXPECT_EQ(zero_period.period(), 48000u);
}

TEST(PrbsGenerator, GenerateWritesEveryStrideAndLeavesOtherChannels) {
  // 9.0 is outside the signal's range, so a write to a neighbouring channel would show.
  std::vector<float> block(3 * 16, 9.0f);
  PrbsGenerator gen;
  // Starting at 1 with a stride of 3 writes elements 1, 4, ... 46, the middle channel of 16
  // frames.
  gen.generate(block.data() + 1, 16, 3);
  PrbsGenerator reference;
  for (int f = 0; f < 16; ++f) {
    EXPECT_EQ(block[3 * f], 9.0f);
    EXPECT_EQ(bits(block[3 * f + 1]), bits(reference.next()));
    EXPECT_EQ(block[3 * f + 2], 9.0f);
  }
}

TEST(PrbsGenerator, GenerateDoesNotAllocate) {
  std::vector<float> block(4096);
  PrbsGenerator gen;
  kel::test::AllocationCounter counter;
  gen.generate(block.data(), 4096);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kel::driver
