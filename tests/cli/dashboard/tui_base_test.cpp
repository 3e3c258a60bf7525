// The tabbed terminal base: frame, built-in keys, log, and its screen threads.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "cli/dashboard/element_layout.h"
#include "cli/dashboard/tui_base.h"
#include "tests/cli/dashboard/dashboard_pty.h"
#include "tests/support/wait_for.h"

namespace {

using namespace kel::term;
using namespace std::chrono_literals;

// A TuiBase with n tabs keyed '1'..'9','0','a','b'..., each showing "content <i>".
struct TabbedTui : tui::TuiBase {
  explicit TabbedTui(int n, tui::TuiOptions options = {}) : tui::TuiBase(std::move(options)) {
    const std::string keys = "1234567890abcdef";
    // There are 16 key characters, so n may be at most 16. Each lambda captures i by value, so a
    // tab keeps its own number after the loop has moved on.
    for (int i = 0; i < n; ++i)
      addTab(keys[static_cast<size_t>(i)], "T" + std::to_string(i), [i] { return text("content " + std::to_string(i)); });
  }
};

// Goes through mktime, so the result reads back as the given time of day in whatever time zone the
// test runs. tm_year counts from 1900 and tm_mon from 0.
std::time_t local_time_of_day(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 5;
  t.tm_mday = 14;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out for itself whether daylight saving time applies.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(TuiBase, FrameWithoutTabsShowsTheirAbsenceAndTheEmptyRangeInTheFooter) {
  TabbedTui ui(0);
  const CellGrid grid = render_to_grid(ui.buildFrame(), 60, 7);
  // The title takes 15 columns, and 15 + 43 + 2 gives the full 60.
  EXPECT_EQ(grid.row_text(0), " kelvane-audio " + std::string(43, ' ') + "  ");
  EXPECT_EQ(grid.at(1, 0), (Cell{"k", Color::White, Color::Blue, true}));
  EXPECT_EQ(grid.at(59, 0).bg, Color::Blue);
  EXPECT_EQ(grid.row_text(1), std::string(60, ' '));
  EXPECT_EQ(grid.at(0, 2).glyph, "─");
  EXPECT_EQ(grid.row_text(3).substr(0, 10), " (no tabs)");
  EXPECT_EQ(grid.row_text(6).substr(0, 49), " 1-0: tab  Tab/S-Tab: cycle  j/k: scroll  q: quit");
  EXPECT_EQ(grid.at(1, 6).fg, Color::GrayDark);
  // With no tab to move to, both cycle keys are reported as not handled.
  EXPECT_FALSE(ui.handleNavigation(Event::Tab));
  EXPECT_FALSE(ui.handleNavigation(Event::TabReverse));
}

TEST(TuiBase, TabBarMarksTheActiveTabAndContentFollowsIt) {
  TabbedTui ui(3);
  ASSERT_TRUE(ui.handleNavigation(Event::Character('2')));
  const CellGrid grid = render_to_grid(ui.buildFrame(), 40, 6);
  // The brackets stand where an inactive tab has blanks, so "[2 T1]" is as wide as " 1 T0 " and
  // the bar does not shift when another tab becomes active. The labels take 22 columns and 18
  // blanks fill the row.
  EXPECT_EQ(grid.row_text(1), "  1 T0  [2 T1]  3 T2  " + std::string(18, ' '));
  EXPECT_EQ(grid.at(8, 1), (Cell{"[", Color::White, Color::Blue, true}));
  EXPECT_EQ(grid.at(2, 1).fg, Color::GrayLight);
  EXPECT_EQ(grid.row_text(3).substr(0, 9), "content 1");
  EXPECT_EQ(grid.row_text(5).substr(0, 8), " 1-3: ta");
}

TEST(TuiBase, KeysReachOnlyTheFirstNineTabsAndTabCyclesWrapBothWays) {
  TabbedTui ui(12);
  struct Step {
    Event event;
    bool handled;
    int active;
  };
  // The steps share one ui, so each expected index builds on the step before. Key '9' selects
  // index 8, while '0' and 'a' are refused although tabs were added under them. Tab then runs 9,
  // 10, 11 and wraps to 0, and the reverse key wraps from 0 to 11.
  const Step steps[] = {
      {Event::Character('9'), true, 8},  {Event::Character('0'), false, 8}, {Event::Character('a'), false, 8},
      {Event::Tab, true, 9},             {Event::Tab, true, 10},            {Event::Tab, true, 11},
      {Event::Tab, true, 0},             {Event::TabReverse, true, 11},     {Event::Character('1'), true, 0},
      {Event::TabReverse, true, 11},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ui.handleNavigation(s.event), s.handled) << s.event.input();
    EXPECT_EQ(ui.activeTabIndex(), s.active) << s.event.input();
  }
  const CellGrid grid = render_to_grid(ui.buildFrame(), 120, 6);
  EXPECT_EQ(grid.row_text(5).substr(0, 11), " 1-12: tab ");
}

TEST(TuiBase, ScrollKeysStopAtZeroAndAreCaseSensitiveWhileUpperQQuits) {
  TabbedTui ui(1);
  // At the top the key still counts as handled; only the position stays at 0.
  EXPECT_TRUE(ui.handleNavigation(Event::Character('k')));
  EXPECT_EQ(ui.scrollPosition(), 0);
  // The content is a single line, yet 600 presses give position 600, so the position is not
  // limited by the content's height.
  for (int i = 0; i < 600; ++i) ui.handleNavigation(Event::Character('j'));
  EXPECT_EQ(ui.scrollPosition(), 600);
  EXPECT_TRUE(ui.handleNavigation(Event::Character('k')));
  EXPECT_EQ(ui.scrollPosition(), 599);
  EXPECT_FALSE(ui.handleNavigation(Event::Character('J')));
  EXPECT_FALSE(ui.handleNavigation(Event::Character('K')));
  EXPECT_FALSE(ui.handleNavigation(Event::Character('x')));
  EXPECT_EQ(ui.scrollPosition(), 599);
  // No screen is started in this test, so the flag is raised by hand; otherwise the check below
  // could not show that 'Q' cleared it.
  ui.running.store(true);
  EXPECT_TRUE(ui.handleNavigation(Event::Character('Q')));
  EXPECT_FALSE(ui.running.load());
}

TEST(TuiBase, LogKeepsTheNewest500LinesStampedWithLocalTime) {
  tui::TuiOptions options;
  // A fixed clock makes the stamp predictable, and the one-digit parts show that it is padded with
  // zeros.
  options.wall_clock = [] { return local_time_of_day(9, 5, 3); };
  TabbedTui ui(0, options);
  for (int i = 0; i < 501; ++i) ui.appendLog("line " + std::to_string(i));
  const std::vector<std::string> log = ui.logSnapshot();
  // This must stop the test on failure, because front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front(), "09:05:03 line 1");
  EXPECT_EQ(log.back(), "09:05:03 line 500");
}

TEST(TuiBase, StartedTwiceRunsOneScreenAndQuitThenDestructionReturns) {
  kel::test::DashboardPty pty(40, 8);
  ASSERT_TRUE(pty.ok());
  tui::TuiOptions options;
  options.terminal = pty.target();
  {
    TabbedTui ui(2, options);
    ui.startScreen();
    // The second call must change nothing; the check of the output at the end of the test tells
    // whether it did.
    ui.startScreen();
    ASSERT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().frames_drawn() > 0; }, 5s));
    // A redraw request redraws without any input.
    const uint64_t drawn = ui.terminalScreen().frames_drawn();
    ui.requestRedraw();
    EXPECT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().frames_drawn() > drawn; }, 5s));
    pty.type("2");
    EXPECT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().last_frame().row_text(3).rfind("content 1", 0) == 0; }, 5s));
    pty.type("q");
    EXPECT_TRUE(kel::test::wait_for([&] { return !ui.running.load(); }, 5s));
  }
  EXPECT_TRUE(kel::test::wait_for([&] { return pty.output().find("\x1b[?1049l") != std::string::npos; }, 5s));
  const std::string out = pty.output();
  // The first and the last match coincide when the sequence was written once; a second screen
  // would have written it again further on.
  EXPECT_EQ(out.find("\x1b[?1049h"), out.rfind("\x1b[?1049h")) << "one screen was started";
}

TEST(TuiBase, DestroyedWhileRunningStopsItsScreen) {
  kel::test::DashboardPty pty(40, 8);
  ASSERT_TRUE(pty.ok());
  tui::TuiOptions options;
  options.terminal = pty.target();
  {
    // No quit key is typed here, so leaving the block makes the destructor end a loop that is
    // still running.
    TabbedTui ui(1, options);
    ui.startScreen();
    ASSERT_TRUE(kel::test::wait_for([&] { return ui.terminalScreen().frames_drawn() > 0; }, 5s));
  }
  EXPECT_TRUE(kel::test::wait_for([&] { return pty.output().find("\x1b[?1049l") != std::string::npos; }, 5s));
}

}  // namespace
