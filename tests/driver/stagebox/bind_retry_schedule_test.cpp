/*
 * Checks the waits between bind attempts, first the table from pause_ms, then a whole series
 * driven through note_busy and due with a clock moved by hand.
 */
#include "driver/stagebox/bind_retry_schedule.h"

#include <gtest/gtest.h>

namespace kel::driver {
namespace {

TEST(BindRetrySchedule, PausesDoubleFromFiftyAndStopAtFiveHundredMilliseconds) {
  const uint32_t expected[] = {0, 50, 100, 200, 400, 500, 500, 500, 500, 500, 500, 500};
  uint32_t total = 0;
  for (uint32_t failed = 0; failed < 12; ++failed) {
    EXPECT_EQ(BindRetrySchedule::pause_ms(failed), expected[failed]) << failed;
    total += BindRetrySchedule::pause_ms(failed);
  }
  // 50 + 100 + 200 + 400 + 7 * 500 = 4250 ms, the longest a full series waits.
  EXPECT_EQ(total, 4250u);
}

TEST(BindRetrySchedule, TwelveBusyAttemptsEndTheSeriesAndEachWaitsItsPause) {
  BindRetrySchedule s;
  int64_t now = 1'000'000'000;
  EXPECT_TRUE(s.due(now));
  for (uint32_t attempt = 1; attempt < 12; ++attempt) {
    ASSERT_TRUE(s.note_busy(now)) << attempt;
    const int64_t pause = int64_t(BindRetrySchedule::pause_ms(attempt)) * 1'000'000;
    EXPECT_FALSE(s.due(now + pause - 1));
    EXPECT_TRUE(s.due(now + pause));
    now += pause;
  }
  // The twelfth busy result closes the series and leaves no pause behind, so a new attempt is due
  // at once.
  EXPECT_FALSE(s.note_busy(now));
  EXPECT_FALSE(s.in_progress());
  EXPECT_TRUE(s.due(now));
}

}  // namespace
}  // namespace kel::driver
