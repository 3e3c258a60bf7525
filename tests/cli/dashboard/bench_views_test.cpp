// The bench dashboard's four views on the cell grid.
#include <gtest/gtest.h>

#include "cli/dashboard/bench_tui.h"
#include "cli/dashboard/element_layout.h"

namespace {

using kel::bench::BenchTui;
using namespace kel::term;

// An ASCII text padded with blanks to width columns.
std::string dash_padded(std::string s, size_t width) {
  // Longer text is returned uncut, so a comparison with it fails instead of hiding the excess.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

bool dash_starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The 20 rows of one level bar as glyph/colour codes: '.' empty, '-' peak marker, 'R' Red,
// 'Y' Yellow, 'G' Green, 'L' RedLight.
std::string bar_rows(bool clipping, float level, float peak) {
  // The grid is three columns wide for a bar of one, so that the column beside it can be checked
  // for stray drawing.
  const CellGrid grid = render_to_grid(kel::bench::level_bar(clipping, 20, level, peak), 3, 20);
  std::string rows;
  for (int y = 0; y < 20; ++y) {
    const Cell& c = grid.at(0, y);
    EXPECT_EQ(grid.at(1, y).glyph, " ") << "one column wide";
    // A cell must match in both glyph and colour. Any other pair becomes '?', which no expected
    // string contains, so it shows up in the failure text.
    if (c.glyph == "·" && c.fg == Color::GrayDark) rows += '.';
    else if (c.glyph == "-" && c.fg == Color::White) rows += '-';
    else if (c.glyph == "█" && c.fg == Color::Red) rows += 'R';
    else if (c.glyph == "█" && c.fg == Color::Yellow) rows += 'Y';
    else if (c.glyph == "█" && c.fg == Color::Green) rows += 'G';
    else if (c.glyph == "█" && c.fg == Color::RedLight) rows += 'L';
    else rows += '?';
  }
  return rows;
}

TEST(BenchViews, LevelBarsMarkPeaksFillFromTheBottomAndColourByHeight) {
  struct Case {
    bool clipping;
    float level;
    float peak;
    const char* rows;
  };
  // The rows fit a scale from -60 to 10. A level of -25 is 35/70 of it and fills 10 of 20 rows;
  // -50 is 10/70, or 2.9 rows, drawn as 3. Values beyond the ends act like the ends. The top three
  // rows are red, the next three yellow and the rest green, but clipping paints the filled part in
  // one colour. A peak inside the filled part or at the very bottom gets no marker.
  const Case cases[] = {
      {false, -25.0f, 0.0f, "..-.......GGGGGGGGGG"},
      {false, -50.0f, -25.0f, "..........-......GGG"},
      {false, 10.0f, 10.0f, "RRRYYYGGGGGGGGGGGGGG"},
      {false, 30.0f, -100.0f, "RRRYYYGGGGGGGGGGGGGG"},
      {true, 10.0f, 10.0f, "LLLLLLLLLLLLLLLLLLLL"},
      {true, -25.0f, -100.0f, "..........LLLLLLLLLL"},
      {false, -60.0f, -60.0f, "...................."},
      {false, -100.0f, -100.0f, "...................."},
  };
  for (const Case& c : cases) EXPECT_EQ(bar_rows(c.clipping, c.level, c.peak), c.rows) << c.level << " " << c.peak;
  // A bar of height 0 draws nothing and leaves the cells blank.
  EXPECT_EQ(render_to_grid(kel::bench::level_bar(false, 0, 0, 0), 2, 1).row_text(0), "  ");
}

TEST(BenchViews, HistogramBarsScaleToTheLargestBucketAndTheTitleCountsSamples) {
  BenchTui ui;
  // The largest bucket, 10, fills all 20 columns of its bar, so 5 fills 10. Empty buckets keep
  // their row.
  ui.set_latency_histogram({0, 5, 10, 0, 0, 0, 0, 0, 0, 0}, 15);
  CellGrid grid = render_to_grid(ui.render_network({}), 60, 30);
  EXPECT_EQ(grid.row_text(0).substr(0, 32), " Latency Histogram (n=15, ms)   ");
  EXPECT_EQ(grid.row_text(1).substr(0, 35), " <1      |                    | 0  ");
  EXPECT_EQ(grid.row_text(2).substr(0, 35), " 1-2     |##########          | 5  ");
  EXPECT_EQ(grid.row_text(3).substr(0, 35), " 2-3     |####################| 10 ");
  EXPECT_EQ(grid.row_text(10).substr(0, 35), " >100    |                    | 0  ");
  // Bucket i is on row i + 1, so these are buckets 3, 4 and 7. All three are empty: the colour
  // follows the latency range and not the count.
  EXPECT_EQ(grid.at(1, 4).fg, Color::Green);
  EXPECT_EQ(grid.at(1, 5).fg, Color::Yellow);
  EXPECT_EQ(grid.at(1, 8).fg, Color::Red);

  // A histogram that was set but holds no samples reads as collecting, unlike one that was never
  // set, which reads as having no source. The ten bucket rows stay, so the CPU line is on row 12;
  // without a source it moves up to row 2.
  ui.set_latency_histogram({}, 0);
  grid = render_to_grid(ui.render_network({}), 60, 30);
  EXPECT_TRUE(dash_starts_with(grid.row_text(0), " Latency Histogram (collecting… 0/10)  ")) << grid.row_text(0);
  EXPECT_TRUE(dash_starts_with(grid.row_text(12), " CPU 30s:  — (no source)  ")) << grid.row_text(12);
  EXPECT_EQ(grid.row_text(17).substr(0, 23), " (No nodes discovered) ");
}

TEST(BenchViews, SparklineGlyphsAndColoursFollowTheLoadAndTheWarnThreshold) {
  BenchTui ui;
  // The glyphs fit load * 7 / 100 rounded down, as an index into eight heights: 75 gives 5.25 and
  // 80 gives 5.6, both the sixth glyph, and 69 gives 4.83, the fifth. 150 is drawn like 100, and
  // -5 like 0. Green turns yellow by 75 and red by 80.
  const float samples[] = {75.0f, 80.0f, 100.0f, 150.0f, -5.0f, 0.0f, 69.0f};
  for (float s : samples) {
    ui.set_dsp_load(s);
    ui.sample_dsp_load();
  }
  const CellGrid grid = render_to_grid(ui.render_network({}), 60, 30);
  const std::string glyphs[] = {"▆", "▆", "█", "█", "▁", "▁", "▅"};
  const Color colours[] = {Color::Yellow, Color::Red, Color::Red, Color::Red, Color::Green, Color::Green, Color::Green};
  // The label takes ten columns, so the oldest sample is at column 10 and newer ones follow to the
  // right.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(grid.at(10 + i, 2).glyph, glyphs[i]) << i;
    EXPECT_EQ(grid.at(10 + i, 2).fg, colours[i]) << i;
  }
}

TEST(BenchViews, FiguresWithoutASourceAreDashesAndTheNetworkViewSaysWhichPeersItLeavesOut) {
  BenchTui ui;
  BenchTui::SystemMetrics m;
  // Twelve rows leave space for the peers on rows 7 to 10 only. The last row goes to the note,
  // which counts the 12 - 4 = 8 that are left out.
  for (int i = 0; i < 12; ++i) m.peers.push_back({"peer-" + std::to_string(i), "Bench", "10.0.0." + std::to_string(i), 5100});
  CellGrid grid = render_to_grid(ui.render_network(m), 80, 12);
  EXPECT_TRUE(dash_starts_with(grid.row_text(0), " Latency Histogram: — (no source)")) << grid.row_text(0);
  EXPECT_TRUE(dash_starts_with(grid.row_text(2), " CPU 30s:  — (no source)")) << grid.row_text(2);
  EXPECT_TRUE(dash_starts_with(grid.row_text(7), " peer-0 ")) << grid.row_text(7);
  EXPECT_TRUE(dash_starts_with(grid.row_text(10), " peer-3 ")) << grid.row_text(10);
  EXPECT_TRUE(dash_starts_with(grid.row_text(11), " ↓ 8 more peers below")) << grid.row_text(11);

  grid = render_to_grid(ui.render_meters(m, std::vector<BenchTui::ChannelMeter>(16)), 40, 12);
  EXPECT_TRUE(dash_starts_with(grid.row_text(0), " Tx:—  Rx:—  Loss:—  Peak:—  Levels:—")) << grid.row_text(0);
  // 40 columns hold 13 meters of three: 10 are drawn, the rest counted; the numbers stay on screen.
  EXPECT_TRUE(dash_starts_with(grid.row_text(11), "01 02 03 04 05 06 07 08 09 10  +6 ch")) << grid.row_text(11);
  // Tx and Rx turn into figures once the driver has answered; Loss keeps its dash because an
  // answer alone gives it no source.
  m.driver_answered = true;
  m.tx_packets = 7;
  m.rx_packets = 9;
  grid = render_to_grid(ui.render_meters(m, {}), 60, 3);
  EXPECT_TRUE(dash_starts_with(grid.row_text(0), " Tx:7  Rx:9  Loss:—")) << grid.row_text(0);
}

TEST(BenchViews, TopologyCutsLongFieldsAndColoursByType) {
  BenchTui ui;
  BenchTui::SystemMetrics m;
  // The ID is cut at 22 characters, the type at 10 and the address at 17, so the port column stays
  // in line however long the fields are.
  m.peers = {{"a-very-long-peer-name-that-goes-on", "Server", "10.77.0.2", 5100},
             {"drv", "DriverWithLongType", "123.123.123.123:999999", 5100},
             {"box", "Bench", "10.0.0.4", 5100}};
  const CellGrid grid = render_to_grid(ui.render_network(m), 80, 30);
  EXPECT_EQ(grid.row_text(5), dash_padded(" ID                     TYPE       IP ADDRESS       PORT", 80));
  EXPECT_EQ(grid.row_text(7), dash_padded(" a-very-long-peer-name- Server     10.77.0.2         5100", 80));
  EXPECT_EQ(grid.row_text(8), dash_padded(" drv                    DriverWith 123.123.123.123:9 5100", 80));
  // Only the Server row is green; the other two types share the light grey.
  EXPECT_EQ(grid.at(1, 7).fg, Color::Green);
  EXPECT_EQ(grid.at(1, 8).fg, Color::GrayLight);
  EXPECT_EQ(grid.at(1, 9).fg, Color::GrayLight);
  EXPECT_TRUE(grid.at(1, 5).bold);
}

// Sends j n times, scrolling the views back.
struct Window : BenchTui {
  // The keys go straight to handleNavigation, so no screen has to run. With n at 0 the view stays
  // at the newest line.
  void scroll(int n) {
    for (int i = 0; i < n; ++i) handleNavigation(kel::term::Event::Character('j'));
  }
};

TEST(BenchViews, LogWindowEndsWithTheNewestLineAtTheBottomAndCountsWhatIsAbove) {
  struct Case {
    int offset;
    int height;
    std::string header_note;
    std::string marker;  // the first list row, empty: the first row is an entry
    int first;           // the first entry shown
    int last;            // the entry on the last row
  };
  // With a marker, entries start on row 3, so a height of 24 shows 21 of them: 99 to 119, or 89 to
  // 109 after scrolling back 10. At offset 100 just 20 entries remain and all fit, so there is no
  // marker. Offset 200 stops at 119, which still leaves entry 0 in view.
  const Case cases[] = {
      {0, 53, ")", " ↑ 70 older lines above", 70, 119},
      {0, 24, ")", " ↑ 99 older lines above", 99, 119},
      {0, 40, ")", " ↑ 83 older lines above", 83, 119},
      {10, 24, "; 10 newer below)", " ↑ 89 older lines above", 89, 109},
      {100, 40, "; 100 newer below)", "", 0, 19},
      {200, 24, "; 119 newer below)", "", 0, 0},
  };
  for (const Case& c : cases) {
    // A new window for each case, so the scroll offset starts from 0 again.
    Window ui;
    for (int i = 0; i < 120; ++i) ui.appendLog("entry " + std::to_string(i));
    ui.scroll(c.offset);
    const CellGrid grid = render_to_grid(ui.render_logs(), 60, c.height);
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(grid.row_text(0).substr(0, 18 + c.header_note.size()),
              " LOG  (j/k: scroll" + c.header_note);
    const int first_entry_row = c.marker.empty() ? 2 : 3;
    if (!c.marker.empty()) {
      EXPECT_EQ(grid.row_text(2).substr(0, c.marker.size()), c.marker);
    }
    EXPECT_EQ(grid.row_text(first_entry_row).substr(9, 7 + std::to_string(c.first).size()),
              " entry " + std::to_string(c.first));
    // With a marker the list must reach the bottom row. Without one it starts on row 2 and may end
    // higher up.
    const int last_row = first_entry_row + (c.last - c.first);
    if (!c.marker.empty()) {
      EXPECT_EQ(last_row, c.height - 1);
    }
    EXPECT_EQ(grid.row_text(last_row).substr(9, 7 + std::to_string(c.last).size()), " entry " + std::to_string(c.last));
    // Column 1 is in the line's prefix and column 10 in its text; the two have different colours.
    EXPECT_EQ(grid.at(1, last_row).fg, Color::Green);
    EXPECT_EQ(grid.at(10, last_row).fg, Color::GrayLight);
  }
}

TEST(BenchViews, AlertsEndWithTheNewestAndScrollLikeTheLog) {
  Window ui;
  for (int i = 0; i < 30; ++i) ui.appendLog("[ALERT] number " + std::to_string(i));
  // The thresholds take the top of this view, so 14 alerts fit on rows 10 to 23, and the marker on
  // row 9 counts the other 30 - 14 = 16.
  CellGrid grid = render_to_grid(ui.render_alerts(), 60, 24);
  EXPECT_EQ(grid.row_text(23).substr(9, 18), " [ALERT] number 29");
  EXPECT_EQ(grid.row_text(9).substr(0, 26), " ↑ 16 older alerts above");
  ui.scroll(5);
  grid = render_to_grid(ui.render_alerts(), 60, 24);
  // Five lines back from 29 is 24, and the list's heading on row 7 counts the five that are now
  // below.
  EXPECT_EQ(grid.row_text(23).substr(9, 18), " [ALERT] number 24");
  EXPECT_NE(grid.row_text(7).find("; 5 newer below)"), std::string::npos) << grid.row_text(7);
}

TEST(BenchViews, EmptyLogShowsPlaceholdersAndAlertsListOnlyAlertLinesInRed) {
  BenchTui ui;
  EXPECT_EQ(render_to_grid(ui.render_logs(), 30, 3).row_text(2), " (No log entries)" + std::string(13, ' '));
  CellGrid alerts = render_to_grid(ui.render_alerts(), 40, 12);
  // These are the thresholds a new dashboard starts with. The values begin at column 23, which is
  // where the colour checks below look.
  EXPECT_EQ(alerts.row_text(2), dash_padded(" Latency warn:         5.0 ms", 40));
  EXPECT_EQ(alerts.row_text(3), dash_padded(" Latency crit:         10.0 ms", 40));
  EXPECT_EQ(alerts.row_text(4), dash_padded(" CPU warn:             70%", 40));
  EXPECT_EQ(alerts.row_text(5), dash_padded(" Xrun threshold:       1", 40));
  EXPECT_EQ(alerts.at(23, 2).fg, Color::Yellow);
  EXPECT_EQ(alerts.at(23, 3).fg, Color::Red);
  EXPECT_EQ(alerts.row_text(9), " (no alerts)" + std::string(28, ' '));

  ui.appendLog("plain");
  BenchTui::SystemMetrics m;
  m.driver_answered = true;
  // The first answer only sets the baseline, so 2 raises nothing; the rise to 5 makes the single
  // alert.
  m.xrun_total = 2;
  ui.update_metrics(m);
  m.xrun_total = 5;
  ui.update_metrics(m);
  alerts = render_to_grid(ui.render_alerts(), 50, 12);
  EXPECT_EQ(alerts.row_text(9).substr(9, 33), " [ALERT] xrun detected (total: 5)");
  EXPECT_EQ(alerts.at(1, 9).fg, Color::Green);
  EXPECT_EQ(alerts.at(10, 9).fg, Color::Red);
  // The row under the alert is blank: "plain" went into the log but is not listed here.
  EXPECT_EQ(alerts.row_text(10), std::string(50, ' '));
}

}  // namespace
