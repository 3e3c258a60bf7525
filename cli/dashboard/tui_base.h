#pragma once
// The tool's full-screen terminal interface: a title line, a tab bar, the active tab's content and
// a footer; a timestamped log of at most 500 lines; the built-in keys (tab by key, Tab and
// Shift-Tab, j/k scrolling, q to quit); the screen loop on a thread of its own, redrawing after a
// key and whenever what it shows changes (requestRedraw), never on a timer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/dashboard/component.h"
#include "cli/dashboard/element.h"
#include "cli/dashboard/terminal_screen.h"

namespace tui {

using kel::term::Element;
using kel::term::Event;

// What a terminal interface works with; the defaults are the process's terminal and clock.
struct TuiOptions {
  kel::term::TerminalTarget terminal;
  std::function<std::time_t()> wall_clock;  // null: std::time
};

class TuiBase {
 public:
  struct Tab {
    char key = 0;
    std::string title;
    std::function<Element()> render;
  };

  static constexpr size_t kMaxLogLines = 500;

  explicit TuiBase(TuiOptions options = {});
  // Stops the screen and joins its threads.
  virtual ~TuiBase();
  TuiBase(const TuiBase&) = delete;
  TuiBase& operator=(const TuiBase&) = delete;

  // Sees every event first; true when handled. The base handles none.
  virtual bool onEvent(Event event);
  // Asked before the built-in keys; false leaves the event unhandled. The base allows all.
  virtual bool allowsNavigation(const Event& event);
  // The frame's bottom line.
  virtual Element footer() const;

  // Changes the title line; redraws only when the text differs.
  void setTitle(const std::string& title);
  // Adds a tab; only before startScreen.
  void addTab(char key, const std::string& title, std::function<Element()> render);
  // Adds "HH:MM:SS <text>" (local time) to the log, dropping the oldest beyond 500; any thread.
  void appendLog(const std::string& text);
  // Starts the screen loop and returns at once; nothing while running.
  void startScreen();
  // Blocks until the screen loop of the last startScreen has ended (at once when none runs).
  void waitUntilStopped();
  // Asks the screen for one redraw (requests the loop has not taken yet count as one); any thread.
  void requestRedraw();
  // How many redraws were asked for through requestRedraw so far.
  uint64_t redrawRequests() const { return redrawRequestCount.load(); }
  // The frame component: the frame builder with the event handler in front.
  kel::term::Component buildComponent();
  // The built-in keys; true when the event was one of them.
  bool handleNavigation(const Event& event);

  // The whole frame as drawn on every redraw.
  Element buildFrame();
  // A copy of the log lines, oldest first.
  std::vector<std::string> logSnapshot() const;
  int activeTabIndex() const { return activeTab; }
  int scrollPosition() const { return scrollOffset; }
  kel::term::TerminalScreen& terminalScreen() { return screen; }

  std::atomic<bool> running{false};

 protected:
  // Ends the screen loop and joins its thread; a derived class calls it first in its
  // destructor, so no frame is drawn from a half-destroyed object.
  void stopScreen();

  std::atomic<int> activeTab{0};
  std::atomic<int> scrollOffset{0};
  mutable std::mutex logMutex;
  std::deque<std::string> logLines;
  std::vector<Tab> tabs;
  std::mutex titleMutex;
  std::string title = "kelvane-audio";
  std::string statusText;
  kel::term::TerminalScreen screen;

 private:
  std::function<std::time_t()> wallClock;
  std::thread loopThread;
  std::atomic<uint64_t> redrawRequestCount{0};
  std::mutex loopEndMutex;
  std::condition_variable loopEnd;
  bool loopRunning = false;  // guarded by loopEndMutex
};

}  // namespace tui
