/*
 * Feeds driver log text to a line parser and to the window code that reports what a log gained
 * since a baseline. The parser can take the text whole or in pieces, and finish() has to close a
 * last line that has no newline. The window tests follow the order the code needs: take a baseline
 * from the file, let the file change, then build the window from the same path and that baseline.
 * Event lines are summed, while the summary lines carry running totals, so a window reports their
 * growth rather than their value.
 */
#include "observation/driver_log_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "observation/driver_log_window.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kel::driver::measure;

TEST(DriverLogStats, LineRulesTable) {
  // The Cyrillic lines are literal log text that the parser matches, so they must stay byte for
  // byte. Of the 18 lines one is empty and is not counted, which leaves 17.
  const std::string log =
      "line one\n"
      "\n"
      "[Event] kind=input_underrun value=128\n"
      "[Event] kind=input_underrun\n"
      "[Event] kind=trimmed_more\n"
      "[Event] kind=rebase\n[Event] kind=rx_pause\n[Event] kind=tx_pause\n[Event] kind=margin_growth\n"
      "[Event] kind=other\n"
      "[TxDrops] slice_drops=7 StartIO: client=9 buf=64\n"
      "StartIO: client=3 buf=256\n"
      "StopIO: client=3\n"
      "паузы приёма, распределение: макс 12.5 мс, медиана 1\n"
      "паузы приёма, распределение: макс много\n"
      "сводка: пропуски CoreAudio 40, недоборы 3\r\n"
      "сводка: пропуски CoreAudio 41\n"
      "last line without newline";
  const DriverLogStats s = parse_driver_log_stats(log);
  EXPECT_EQ(s.log_lines, 17u);
  // Both underrun lines count as events, but the second has no value and adds no frames, so the
  // sum stays at 128.
  EXPECT_EQ(s.input_underrun_events, 2u);
  EXPECT_EQ(s.input_underrun_frames, 128u);
  // The log says trimmed_more, so the kind is matched by its beginning and not as a whole word.
  EXPECT_EQ(s.trim_events, 1u);
  EXPECT_EQ(s.rebase_events, 1u);
  EXPECT_EQ(s.rx_pause_events, 1u);
  EXPECT_EQ(s.tx_pause_events, 1u);
  EXPECT_EQ(s.margin_growth_events, 1u);
  EXPECT_EQ(s.tx_slice_drops, 7u);
  EXPECT_EQ(s.start_io, 1u);  // the [TxDrops] line is not an IO start
  EXPECT_EQ(s.stop_io, 1u);
  // Comes from the real StartIO line; the buf=64 inside the [TxDrops] line must not reach this
  // field.
  EXPECT_EQ(s.last_io_frames, 256u);
  // The later pause line has a word where the number belongs, and it leaves the 12.5 already found
  // untouched.
  EXPECT_DOUBLE_EQ(s.worst_rx_pause_ms, 12.5);
  // The summaries are running totals, so the later 41 replaces 40 instead of adding to it. The
  // last summary has no shortfall figure, so the 3 from the line before stands.
  EXPECT_EQ(s.coreaudio_skips, 41u);
  EXPECT_EQ(s.shortfalls, 3u);
}

TEST(DriverLogStats, EmptyLinesAndLastLineCount) {
  EXPECT_EQ(parse_driver_log_stats("a\n\nb").log_lines, 2u);
  EXPECT_EQ(parse_driver_log_stats("\n\n").log_lines, 0u);
  EXPECT_EQ(parse_driver_log_stats("").log_lines, 0u);
  // An optional keeps a log without any drop line apart from one that reports 0 drops.
  EXPECT_FALSE(parse_driver_log_stats("x").tx_slice_drops.has_value());
}

TEST(DriverLogStats, KeyNumberEdges) {
  uint64_t v = 0;
  ASSERT_TRUE(find_key_u64("value=18446744073709551616", "value=", &v));
  // The input is 2^64, one more than fits. Reading stops before the digit that would overflow, so
  // the final 6 is left out and the value is the first 19 digits.
  EXPECT_EQ(v, 1844674407370955161u);
  ASSERT_TRUE(find_key_u64("value=18446744073709551615x", "value=", &v));
  // The largest value that fits is still read in full, and the x simply ends the number.
  EXPECT_EQ(v, UINT64_MAX);
  // The integer reader wants a digit right after the key, whereas the double reader below steps
  // over an extra blank.
  EXPECT_FALSE(find_key_u64("value= 5", "value=", &v));
  EXPECT_FALSE(find_key_u64("value=", "value=", &v));
  EXPECT_FALSE(find_key_u64("nothing", "value=", &v));
  // An empty key matches at the start of the text, so the number is read from the first character.
  ASSERT_TRUE(find_key_u64("12ab", "", &v));
  EXPECT_EQ(v, 12u);
  bool found = false;
  EXPECT_DOUBLE_EQ(find_key_double("макс  7.25ms", "макс ", &found), 7.25);
  EXPECT_TRUE(found);
  EXPECT_EQ(find_key_double("макс abc", "макс ", &found), 0);
  EXPECT_FALSE(found);
  // 1e999 is beyond the range of a double; it is reported as not found with 0, so infinity does
  // not get into the statistics.
  EXPECT_EQ(find_key_double("макс 1e999", "макс ", &found), 0);
  EXPECT_FALSE(found);
}

TEST(DriverLogStats, AnySplitIntoPiecesGivesTheSameResult) {
  std::string log;
  // Each round adds four non-empty lines and one empty one. Forty rounds and the tail give 4 * 40
  // + 1 = 161 lines, and the underrun values 0 to 39 add up to 780.
  for (int i = 0; i < 40; ++i)
    log += "[Event] kind=input_underrun value=" + std::to_string(i) + "\n\nStartIO: client=1 buf=" +
           std::to_string(i + 1) + "\nпропуски CoreAudio " + std::to_string(i) + "\nplain\n";
  // Without a closing newline this line is complete only once finish() is called, so losing it
  // would show in both the line count and the slice drops.
  log += "tail [TxDrops] slice_drops=3";
  const DriverLogStats whole = parse_driver_log_stats(log);
  // A step of 1 cuts keys, numbers and even the two-byte Cyrillic letters apart, while 1000 puts
  // many lines into one piece.
  for (size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    DriverLogStatsParser parser;
    for (size_t at = 0; at < log.size(); at += step) parser.feed(std::string_view(log).substr(at, step));
    const DriverLogStats& s = parser.finish();
    EXPECT_EQ(s.log_lines, whole.log_lines) << step;
    EXPECT_EQ(s.input_underrun_frames, whole.input_underrun_frames) << step;
    EXPECT_EQ(s.start_io, whole.start_io) << step;
    EXPECT_EQ(s.last_io_frames, whole.last_io_frames) << step;
    EXPECT_EQ(s.coreaudio_skips, whole.coreaudio_skips) << step;
    EXPECT_EQ(s.tx_slice_drops, whole.tx_slice_drops) << step;
  }
  EXPECT_EQ(whole.log_lines, 161u);
  EXPECT_EQ(whole.input_underrun_frames, 780u);
}

TEST(DriverLogWindow, GrowthOfRunningTotals) {
  EXPECT_EQ(running_total_growth(100, 130), 30u);
  // A total that went down means the counter started again, so everything it shows now, 20, is
  // new.
  EXPECT_EQ(running_total_growth(100, 20), 20u);
  // No total in the window means no known growth; no total in the baseline, as in the next check,
  // means the whole value is growth.
  EXPECT_EQ(running_total_growth(100, std::nullopt), 0u);
  EXPECT_EQ(running_total_growth(std::nullopt, 5), 5u);
}

TEST(DriverLogWindow, SliceSinceBaselineAndTruncatedLog) {
  kel::test::TempDir dir;
  const std::string path = dir.file("driver.log");
  ASSERT_TRUE(kel::test::write_file(path, "StartIO: client=1 buf=128\nпропуски CoreAudio 100, недоборы 4\n"));
  const DriverLogBaseline baseline = take_driver_log_baseline(path);
  ASSERT_TRUE(baseline.present);
  EXPECT_EQ(baseline.last_io_frames, 128u);

  std::string slice;
  // The old text is written back first, so the file grows past the baseline offset just as an
  // appended log would.
  ASSERT_TRUE(kel::test::write_file(path, kel::test::read_file(path) +
                                              "[Event] kind=input_underrun value=5\nпропуски CoreAudio 130\n"));
  DriverLogWindow w = build_driver_log_window(path, baseline, 1 << 20, &slice);
  EXPECT_TRUE(w.log_found);
  EXPECT_EQ(w.log_lines, 2u);
  // The baseline held 100 and the new line says 130, so the growth is 30. The new line gives no
  // shortfall total, hence 0 there.
  EXPECT_EQ(w.coreaudio_skips, 30u);
  EXPECT_EQ(w.shortfalls, 0u);
  EXPECT_EQ(w.input_underrun_frames, 5u);
  // The slice has no StartIO line, so the buffer size is carried over from the baseline.
  EXPECT_EQ(w.last_io_frames, 128u);
  EXPECT_EQ(slice, "[Event] kind=input_underrun value=5\nпропуски CoreAudio 130\n");

  // Only the last bytes of the slice are held.
  w = build_driver_log_window(path, baseline, 10, &slice);
  // The limit is in bytes and cuts the held text alone: these are the last ten bytes, with the
  // newline.
  EXPECT_EQ(slice, "Audio 130\n");

  // A log cut shorter than the start offset was replaced: all of it is new.
  ASSERT_TRUE(kel::test::write_file(path, "пропуски CoreAudio 20\n"));
  w = build_driver_log_window(path, baseline, 1 << 20, &slice);
  // The new total 20 is below the baseline's 100, so it counts in full.
  EXPECT_EQ(w.coreaudio_skips, 20u);
  EXPECT_EQ(w.log_lines, 1u);

  // A log that disappeared: found, but nothing in it.
  ::unlink(path.c_str());
  w = build_driver_log_window(path, baseline, 1 << 20, &slice);
  EXPECT_TRUE(w.log_found);
  EXPECT_EQ(w.log_lines, 0u);
  EXPECT_EQ(w.last_io_frames, 128u);
}

TEST(DriverLogWindow, NoBaselineForMissingOrNonRegularLog) {
  kel::test::TempDir dir;
  EXPECT_FALSE(take_driver_log_baseline(dir.file("missing.log")).present);
  EXPECT_FALSE(take_driver_log_baseline("").present);
  EXPECT_FALSE(take_driver_log_baseline(dir.path()).present);
  ASSERT_TRUE(kel::test::write_file(dir.file("real.log"), "x\n"));
  // A symbolic link is refused even though it points to a regular file that would give a baseline
  // by its own name.
  ASSERT_EQ(::symlink(dir.file("real.log").c_str(), dir.file("link.log").c_str()), 0);
  EXPECT_FALSE(take_driver_log_baseline(dir.file("link.log")).present);
  std::string slice = "stale";
  // With a baseline that saw no log the window reports none, and the caller's old slice text has
  // to be cleared rather than left in place.
  const DriverLogWindow w = build_driver_log_window(dir.file("missing.log"), DriverLogBaseline{}, 100, &slice);
  EXPECT_FALSE(w.log_found);
  EXPECT_EQ(slice, "");
}

}  // namespace
