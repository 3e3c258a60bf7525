/*
 * Checks the text of the PTP alarm lines and the states that decide when they are written. Each
 * update passes offset, jitter and lock flag; PtpAlarms remembers which alarms are raised and
 * writes a line only when one begins or ends. The tests therefore feed short sequences and compare
 * the whole captured list, including order and stream. Information goes to the output stream,
 * warnings and errors to the error stream.
 */
#include "driver/bridge/ptp_alarms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/bridge/ptp_test_rig.h"

namespace kel {
namespace {

using Line = test::CapturedPtpConsole::Line;

// Pairs can be compared and printed by EXPECT_EQ without further code.
std::vector<std::pair<bool, std::string>> as_pairs(const std::vector<Line>& lines) {
  std::vector<std::pair<bool, std::string>> out;
  for (const auto& l : lines) out.emplace_back(l.error, l.text);
  return out;
}

constexpr bool kOut = false;
constexpr bool kErr = true;

TEST(PtpAlarms, LineFormatIsLevelTextShortestNumberAndNs) {
  struct Case {
    PtpAlarmLevel level;
    const char* text;
    double value;
    const char* expected;
  };
  // Values keep six significant digits, so 1234.5678 becomes 1234.57. At seven digits before the
  // point the exponent form takes over: 123456 stays plain, 1234567 becomes 1.23457e+06.
  const Case cases[] = {
      {PtpAlarmLevel::kInfo, "PTP clock locked. Offset: ", 240.4, "[network] INFO: PTP clock locked. Offset: 240.4 ns"},
      {PtpAlarmLevel::kWarn, "High PTP clock jitter detected: ", 1234.5678, "[network] WARN: High PTP clock jitter detected: 1234.57 ns"},
      {PtpAlarmLevel::kError, "PTP clock lock lost! Offset: ", -1.5e7, "[network] ERROR: PTP clock lock lost! Offset: -1.5e+07 ns"},
      {PtpAlarmLevel::kInfo, "x: ", 123456.0, "[network] INFO: x: 123456 ns"},
      {PtpAlarmLevel::kInfo, "x: ", 1234567.0, "[network] INFO: x: 1.23457e+06 ns"},
      {PtpAlarmLevel::kInfo, "x: ", 0.0001, "[network] INFO: x: 0.0001 ns"},
  };
  for (const auto& c : cases) {
    char out[256];
    const size_t n = format_ptp_alarm_line(c.level, c.text, c.value, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.expected);
  }
}

TEST(PtpAlarms, LongLinesAreCutToTheBuffer) {
  char out[16];
  const size_t n = format_ptp_alarm_line(PtpAlarmLevel::kInfo, "a long text that does not fit", 1.0, out, sizeof out);
  // The terminator takes the sixteenth byte and is not part of the returned length.
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(std::string(out), "[network] INFO:");
}

TEST(PtpAlarms, LockAndLossAreWrittenOnceEachToTheirStreams) {
  test::CapturedPtpConsole console;
  PtpAlarms alarms;
  alarms.update(240.4, 0.0, true, console);
  alarms.update(100.0, 0.0, true, console);
  alarms.update(1500.0, 0.0, false, console);
  // Neither 1500 nor 1600 brings an offset line: the large offset warning needs the lock, and both
  // are below the critical bound.
  alarms.update(1600.0, 0.0, false, console);
  EXPECT_EQ(as_pairs(console.lines()),
            (std::vector<std::pair<bool, std::string>>{
                {kOut, "[network] INFO: PTP clock locked. Offset: 240.4 ns"},
                {kErr, "[network] ERROR: PTP clock lock lost! Offset: 1500 ns"},
            }));
}

TEST(PtpAlarms, LargeOffsetWhileLockedWarnsAndLosingTheLockClearsIt) {
  test::CapturedPtpConsole console;
  PtpAlarms alarms;
  alarms.update(100.0, 0.0, true, console);
  // Drops the line about gaining the lock, so that the list below starts with the warning.
  console.clear();
  alarms.update(700.0, 0.0, true, console);
  // The offset has grown from 700 to 1500, yet the large offset alarm ends, because it holds only
  // under the lock. The line about the lost lock comes first.
  alarms.update(1500.0, 0.0, false, console);
  EXPECT_EQ(as_pairs(console.lines()),
            (std::vector<std::pair<bool, std::string>>{
                {kErr, "[network] WARN: Large PTP phase offset detected: 700 ns"},
                {kErr, "[network] ERROR: PTP clock lock lost! Offset: 1500 ns"},
                {kOut, "[network] INFO: PTP phase offset returned to normal: 1500 ns"},
            }));
  EXPECT_FALSE(alarms.offset_large());
}

TEST(PtpAlarms, JitterJumpingPastCriticalEndsTheHighAlarmThenRaisesTheCritical) {
  test::CapturedPtpConsole console;
  PtpAlarms alarms;
  alarms.update(0.0, 1000.0, false, console);
  // 3000 lies above the band of the high alarm, so that alarm ends with this value before the
  // critical one begins.
  alarms.update(0.0, 3000.0, false, console);
  // Only the critical alarm is still raised, so falling to 100 writes a single line.
  alarms.update(0.0, 100.0, false, console);
  EXPECT_EQ(as_pairs(console.lines()),
            (std::vector<std::pair<bool, std::string>>{
                {kErr, "[network] WARN: High PTP clock jitter detected: 1000 ns"},
                {kOut, "[network] INFO: PTP clock jitter returned to normal: 3000 ns"},
                {kErr, "[network] ERROR: Critical PTP clock jitter detected: 3000 ns"},
                {kOut, "[network] INFO: PTP clock jitter dropped below critical: 100 ns"},
            }));
}

TEST(PtpAlarms, JitterBoundsAreExclusiveBelowAndInclusiveAbove) {
  test::CapturedPtpConsole console;
  PtpAlarms alarms;
  // The high alarm covers values above 500 up to and including 2000: exactly 500 does not raise
  // it, and exactly 2000 is high but not yet critical.
  alarms.update(0.0, 500.0, false, console);
  EXPECT_FALSE(alarms.jitter_high());
  alarms.update(0.0, 2000.0, false, console);
  EXPECT_TRUE(alarms.jitter_high());
  EXPECT_FALSE(alarms.jitter_critical());
}

TEST(PtpAlarms, CriticalOffsetIsRaisedWithoutTheLockAndClearedBelowIt) {
  test::CapturedPtpConsole console;
  PtpAlarms alarms;
  // The size of the offset counts, not its sign. -2400 is still critical and writes nothing;
  // exactly 2000 is no longer above the bound and ends the alarm.
  alarms.update(-2500.0, 0.0, false, console);
  alarms.update(-2400.0, 0.0, false, console);
  alarms.update(2000.0, 0.0, false, console);
  EXPECT_EQ(as_pairs(console.lines()),
            (std::vector<std::pair<bool, std::string>>{
                {kErr, "[network] ERROR: Critical PTP phase offset detected: -2500 ns"},
                {kOut, "[network] INFO: PTP phase offset dropped below critical: 2000 ns"},
            }));
}

}  // namespace
}  // namespace kel
