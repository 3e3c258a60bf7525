/*
 * Checks random bytes by properties that a working source misses only with negligible probability,
 * and the handling of empty and null requests.
 */
#include "platform/random_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kel::platform {
namespace {

TEST(RandomBytes, SuccessiveDrawsDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

TEST(RandomBytes, EmptyRequestSucceedsAndNullTargetFails) {
  EXPECT_TRUE(random_bytes(nullptr, 0));
  EXPECT_FALSE(random_bytes(nullptr, 4));
}

TEST(RandomBytes, LargeRequestIsFilledWhole) {
  std::array<uint8_t, 4096> big{};
  ASSERT_TRUE(random_bytes(big.data(), big.size()));
  // 4096 / 256 gives the 16; an unfilled tail of 64 bytes would already fail.
  size_t zeros = 0;
  for (uint8_t v : big) zeros += v == 0;
  EXPECT_LT(zeros, 64u);  // about 16 expected
}

}  // namespace
}  // namespace kel::platform
