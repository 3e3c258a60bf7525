#pragma once
// A full-screen terminal on ncurses: draws a component's frame through an off-screen cell grid,
// reads keys, and redraws after every event, every posted event and every resize, and at no other
// time. The loop runs
// on the caller's thread; post_event and exit may be called from any thread.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "cli/dashboard/cell_grid.h"
#include "cli/dashboard/component.h"

namespace kel::term {

// Which terminal a screen draws on.
struct TerminalTarget {
  int in_fd = 0;       // keys are read here
  int out_fd = 1;      // the frame is written here
  std::string term;    // terminal type; empty: $TERM
  // SIGINT, SIGTERM and SIGHUP end the loop (as exit() does) while it runs, so the terminal is
  // always restored; off for screens that share the process with other users of those signals.
  bool end_on_signals = true;
};

// Sets the process's character type from the environment, or to C.UTF-8 when that is not UTF-8,
// so the screen can draw glyphs beyond ASCII. Call it before any thread starts: it changes the
// locale of the whole process.
void use_utf8_characters();

class TerminalScreen {
 public:
  explicit TerminalScreen(TerminalTarget target = {});
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  // Takes the terminal (alternate screen, keys unbuffered, no echo, cursor hidden) and runs until
  // exit() is called, a handled signal arrives or the terminal goes away; the terminal is restored
  // before it returns. False, with the reason in *error, when the terminal cannot be opened.
  bool Loop(const Component& component, std::string* error = nullptr);
  // Queues an event for the loop and wakes it; safe from any thread.
  void PostEvent(const Event& event);
  // Makes the running loop (or the next one) return; safe from any thread.
  void Exit();

  // The frame last drawn (an empty grid before the first draw).
  CellGrid last_frame() const;
  // How many frames were drawn so far.
  uint64_t frames_drawn() const { return frames_drawn_.load(); }

 private:
  struct Curses;
  void wake();
  void draw(Curses& curses, const Component& component);

  const TerminalTarget target_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> exit_requested_{false};
  std::mutex events_mutex_;
  std::deque<Event> events_;
  mutable std::mutex frame_mutex_;
  CellGrid frame_;
  std::atomic<uint64_t> frames_drawn_{0};
};

}  // namespace kel::term
