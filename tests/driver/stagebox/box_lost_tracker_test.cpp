#include "driver/stagebox/box_lost_tracker.h"

#include <gtest/gtest.h>

namespace kel::driver {
namespace {

constexpr int64_t kS = 1'000'000'000;

TEST(BoxLostTracker, WarnsAfterSixSecondsThenEveryThirty) {
  BoxLostTracker t;
  const int64_t t0 = 500 * kS;
  uint32_t seconds = 0;
  struct Step {
    int64_t at;
    bool warns;
    uint32_t seconds;
  };
  const Step steps[] = {{0, false, 0},          {6 * kS - 1, false, 0}, {6 * kS, true, 6},    {10 * kS, false, 0},
                        {36 * kS - 1, false, 0}, {36 * kS, true, 36},    {65 * kS, false, 0}, {66 * kS, true, 66}};
  for (const auto& s : steps) {
    seconds = 0;
    EXPECT_EQ(t.observe(false, t0 + s.at, &seconds), s.warns) << s.at;
    EXPECT_EQ(seconds, s.seconds) << s.at;
  }
}

TEST(BoxLostTracker, SeeingTheBoxStartsTheCountAgain) {
  BoxLostTracker t;
  uint32_t seconds = 0;
  EXPECT_FALSE(t.observe(false, 10 * kS, &seconds));
  EXPECT_TRUE(t.observe(false, 16 * kS, &seconds));
  EXPECT_FALSE(t.observe(true, 17 * kS, &seconds));
  EXPECT_FALSE(t.observe(false, 20 * kS, &seconds));
  EXPECT_FALSE(t.observe(false, 25 * kS, &seconds));
  EXPECT_TRUE(t.observe(false, 26 * kS, &seconds));
  EXPECT_EQ(seconds, 6u);
}

}  // namespace
}  // namespace kel::driver
