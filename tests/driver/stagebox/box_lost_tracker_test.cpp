/*
 * Feeds BoxLostTracker a run of sightings and misses at chosen times and checks when it warns and
 * which length of silence it reports.
 */
#include "driver/stagebox/box_lost_tracker.h"

#include <gtest/gtest.h>

namespace kel::driver {
namespace {

constexpr int64_t kLostSecond = 1'000'000'000;

TEST(BoxLostTracker, WarnsAfterSixSecondsThenEveryThirty) {
  BoxLostTracker t;
  const int64_t t0 = 500 * kLostSecond;
  uint32_t seconds = 0;
  struct Step {
    int64_t at;
    bool warns;
    uint32_t seconds;
  };
  const Step steps[] = {{0, false, 0},          {6 * kLostSecond - 1, false, 0}, {6 * kLostSecond, true, 6},    {10 * kLostSecond, false, 0},
                        {36 * kLostSecond - 1, false, 0}, {36 * kLostSecond, true, 36},    {65 * kLostSecond, false, 0}, {66 * kLostSecond, true, 66}};
  for (const auto& s : steps) {
    // Cleared before each step, so a value left by an earlier warning cannot pass for this one.
    seconds = 0;
    EXPECT_EQ(t.observe(false, t0 + s.at, &seconds), s.warns) << s.at;
    EXPECT_EQ(seconds, s.seconds) << s.at;
  }
}

TEST(BoxLostTracker, SeeingTheBoxStartsTheCountAgain) {
  BoxLostTracker t;
  uint32_t seconds = 0;
  EXPECT_FALSE(t.observe(false, 10 * kLostSecond, &seconds));
  EXPECT_TRUE(t.observe(false, 16 * kLostSecond, &seconds));
  EXPECT_FALSE(t.observe(true, 17 * kLostSecond, &seconds));
  // The sighting at 17 s cleared the count, and this miss at 20 s starts it again. At 25 s only 5
  // s have passed; at 26 s the warning comes with 6, not 16.
  EXPECT_FALSE(t.observe(false, 20 * kLostSecond, &seconds));
  EXPECT_FALSE(t.observe(false, 25 * kLostSecond, &seconds));
  EXPECT_TRUE(t.observe(false, 26 * kLostSecond, &seconds));
  EXPECT_EQ(seconds, 6u);
}

}  // namespace
}  // namespace kel::driver
