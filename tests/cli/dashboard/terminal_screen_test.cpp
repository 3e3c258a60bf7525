// The ncurses screen on a pseudo-terminal: frames, keys, posted events, resizing and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli/dashboard/element_layout.h"
#include "cli/dashboard/terminal_screen.h"
#include "tests/cli/dashboard/dashboard_pty.h"
#include "tests/support/wait_for.h"

namespace {

using namespace kel::term;
using namespace std::chrono_literals;

// A screen whose frame shows the events it saw, run on its own thread.
struct ScreenRun {
  // The callbacks must be in place before the thread starts at the end, because the loop begins
  // using the component at once. Both callbacks take the mutex, which guards the text that one
  // writes and the other reads.
  explicit ScreenRun(TerminalTarget target) : screen(std::move(target)) {
    component.render = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return vbox({text("seen:" + seen) | color(Color::RedLight), separator(), text("end") | bold | bgcolor(Color::Blue)});
    };
    component.on_event = [this](const Event& e) {
      std::lock_guard<std::mutex> lock(mutex);
      // Named keys are compared before the fallback to input(), so they show up as readable tags
      // instead of control bytes. Custom events only raise the counter and leave the drawn text as
      // it was.
      if (e == Event::Tab) seen += "<tab>";
      else if (e == Event::TabReverse) seen += "<btab>";
      else if (e.is_custom()) ++customs;
      else seen += e.input();
      return true;
    };
    thread = std::thread([this] { loop_ok = screen.Loop(component, &error); });
  }
  // Exit has to come before join, since the thread only finishes when Loop returns.
  ~ScreenRun() {
    screen.Exit();
    thread.join();
  }
  // Reads the last drawn frame rather than the seen text, so a match means the key was handled and
  // also redrawn.
  std::string frame_row(int y) const { return screen.last_frame().row_text(y); }

  TerminalScreen screen;
  Component component;
  std::mutex mutex;
  std::string seen;
  int customs = 0;
  std::atomic<bool> loop_ok{false};
  std::string error;
  std::thread thread;
};

TEST(TerminalScreen, DrawsTheFrameReadsKeysAndRestoresTheTerminalOnExit) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  {
    ScreenRun run(pty.target());
    ASSERT_TRUE(kel::test::wait_for([&] { return run.screen.frames_drawn() > 0; }, 5s));
    // ESC [ Z is what terminals send for Shift-Tab. The bytes are typed in one go, so the screen
    // has to split them into four separate keys.
    pty.type("jq\t\x1b[Z");
    // rfind with position 0 is a prefix test. The expected text takes 18 of the 20 columns, and
    // the rest of the row is padding.
    ASSERT_TRUE(kel::test::wait_for([&] { return run.frame_row(0).rfind("seen:jq<tab><btab>", 0) == 0; }, 5s))
        << run.frame_row(0);
    const CellGrid frame = run.screen.last_frame();
    EXPECT_EQ(frame.width(), 20);
    EXPECT_EQ(frame.height(), 5);
    EXPECT_EQ(frame.at(0, 0).fg, Color::RedLight);
    EXPECT_EQ(frame.row_text(1), "────────────────────");
    EXPECT_EQ(frame.at(0, 2), (Cell{"e", Color::Default, Color::Blue, true}));
    // "end" covers columns 0 to 2, so a blue column 4 shows that the background reaches past the
    // text.
    EXPECT_EQ(frame.at(4, 2).bg, Color::Blue);
  }
  // The sequence is expected only now, after the closing block has run Exit and joined the loop
  // thread.
  EXPECT_TRUE(kel::test::wait_for([&] { return pty.output().find("\x1b[?1049l") != std::string::npos; }, 5s))
      << "alternate screen left";
  const std::string out = pty.output();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos) << "alternate screen taken";
  EXPECT_NE(out.find("91m"), std::string::npos) << "bright red drawn with the bright palette";
}

TEST(TerminalScreen, PostedEventsFromOtherThreadsWakeTheLoopAndAreCoalesced) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  ScreenRun run(pty.target());
  ASSERT_TRUE(kel::test::wait_for([&] { return run.screen.frames_drawn() > 0; }, 5s));
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) run.screen.PostEvent(Event::Character('x'));
  });
  poster.join();
  // "seen:" takes 5 of the 20 columns, so 15 of the 50 posted characters are visible and the rest
  // are cut at the edge.
  ASSERT_TRUE(kel::test::wait_for([&] { return run.frame_row(0) == "seen:" + std::string(15, 'x'); }, 5s))
      << run.frame_row(0);
  const uint64_t before = run.screen.frames_drawn();
  // This event changes no text, so the frame count is watched instead of a row.
  run.screen.PostEvent(Event::Custom);
  EXPECT_TRUE(kel::test::wait_for([&] { return run.screen.frames_drawn() > before; }, 5s));
}

TEST(TerminalScreen, ResizedTerminalIsRedrawnAtItsNewSize) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  ScreenRun run(pty.target());
  ASSERT_TRUE(kel::test::wait_for([&] { return run.screen.frames_drawn() > 0; }, 5s));
  // The new size is set before SIGWINCH is raised, so that whoever reads the size in response
  // finds 30 by 8.
  pty.resize(30, 8);
  ::raise(SIGWINCH);
  EXPECT_TRUE(kel::test::wait_for([&] { return run.screen.last_frame().width() == 30; }, 5s));
  EXPECT_EQ(run.screen.last_frame().height(), 8);
  EXPECT_EQ(run.frame_row(2), "end" + std::string(27, ' '));
}

TEST(TerminalScreen, TerminationSignalEndsTheLoopAndPutsTheOldHandlerBack) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  struct sigaction before = {};
  // A null new action makes sigaction only report the current one. It is read before the loop
  // starts, to have the old handler for the comparison at the end.
  sigaction(SIGTERM, nullptr, &before);
  kel::term::TerminalTarget target = pty.target();
  target.end_on_signals = true;
  TerminalScreen screen(target);
  Component component = Renderer([] { return text("x"); });
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    screen.Loop(component);
    ended.store(true);
  });
  // The default action of SIGTERM would end the whole test process, so the signal is held back
  // until the loop has drawn a frame.
  ASSERT_TRUE(kel::test::wait_for([&] { return screen.frames_drawn() > 0; }, 5s));
  ::raise(SIGTERM);
  EXPECT_TRUE(kel::test::wait_for([&] { return ended.load(); }, 5s));
  // The expectation above does not stop the test when it fails, so Exit makes sure that join
  // returns even if the signal did not end the loop.
  screen.Exit();
  loop.join();
  struct sigaction after = {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(kel::test::wait_for([&] { return pty.output().find("\x1b[?1049l") != std::string::npos; }, 5s));
}

TEST(TerminalScreen, ExitBeforeTheLoopStartsMakesItReturnAtOnce) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  TerminalScreen screen(pty.target());
  screen.Exit();
  // Loop runs on the test's own thread here, so a forgotten early Exit would show up as a hang.
  EXPECT_TRUE(screen.Loop(Renderer([] { return text("x"); })));
}

TEST(TerminalScreen, UnknownTerminalTypeIsAnErrorNotACrash) {
  kel::test::DashboardPty pty(20, 5);
  ASSERT_TRUE(pty.ok());
  kel::term::TerminalTarget target = pty.target();
  target.term = "no-such-terminal-type";
  TerminalScreen screen(target);
  std::string error;
  EXPECT_FALSE(screen.Loop(Renderer([] { return text("x"); }), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

namespace {

// Draws one bright-red cell on a terminal of the given type and returns what was written.
std::string dash_bright_red_output(const std::string& term) {
  kel::test::DashboardPty pty(10, 3);
  kel::term::TerminalTarget target = pty.target();
  target.term = term;
  {
    TerminalScreen screen(target);
    std::thread loop([&] { screen.Loop(Renderer([] { return text("x") | color(Color::RedLight); })); });
    kel::test::wait_for([&] { return screen.frames_drawn() > 0; }, 5s);
    screen.Exit();
    loop.join();
  }
  // The result is ignored on purpose of the caller's checks: after a time-out the output gathered
  // so far is returned and judged there.
  kel::test::wait_for([&] { return pty.output().find('x') != std::string::npos; }, 2s);
  return pty.output();
}

TEST(TerminalScreen, BrightColoursBecomeBoldOnEightColourTerminalsAndNoColourOnMonochrome) {
  // 31 is the standard code for red and 91 the one for bright red. With eight colours only the
  // first may appear, together with bold, either as its own sequence or joined to a reset.
  const std::string eight = dash_bright_red_output("xterm");
  EXPECT_NE(eight.find("31m"), std::string::npos);
  EXPECT_EQ(eight.find("91m"), std::string::npos);
  EXPECT_TRUE(eight.find("\x1b[1m") != std::string::npos || eight.find("\x1b[0;1m") != std::string::npos)
      << "bold stands in for the bright half";
  const std::string mono = dash_bright_red_output("vt100");
  EXPECT_EQ(mono.find("31m"), std::string::npos);
  EXPECT_EQ(mono.find("91m"), std::string::npos);
}

}  // namespace
