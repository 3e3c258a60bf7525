#include "cli/dashboard/terminal_screen.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <term.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "cli/dashboard/element_layout.h"

#if defined(__SANITIZE_ADDRESS__)
// ncurses keeps the preliminary screen of a thread that opened a terminal until the process ends;
// the leak checker is told so it reports only our own leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:new_prescr\n";
}
#endif

namespace kel::term {

namespace {

// The loop that handled signals end; only async-signal-safe work in the handler.
std::atomic<int> g_signal_wake_fd{-1};
std::atomic<bool> g_signal_seen{false};

void on_end_signal(int) {
  g_signal_seen.store(true);
  const int fd = g_signal_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The longest the loop sleeps without a wake-up.
constexpr int kIdleCheckMs = 1000;

}  // namespace

void use_utf8_characters() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The ncurses screen of one loop, released on every way out.
struct TerminalScreen::Curses {
  FILE* in = nullptr;
  FILE* out = nullptr;
  SCREEN* screen = nullptr;
  bool colors = false;
  int color_count = 0;
  std::map<std::pair<int, int>, short> pairs;
  struct sigaction old_actions[3] = {};
  bool signals_installed = false;

  ~Curses() {
    if (screen != nullptr) {
      endwin();
      delscreen(screen);
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    if (signals_installed) {
      for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &old_actions[i], nullptr);
      g_signal_wake_fd.store(-1);
    }
  }

  // The attributes for a cell's colours and weight.
  attr_t attributes(const Cell& cell) {
    attr_t attr = cell.bold ? A_BOLD : A_NORMAL;
    if (!colors) return attr;
    // Without the bright half of the palette, colours 8-15 are their dark twins in bold.
    const bool bright = color_count >= 16;
    int fg = static_cast<int>(cell.fg);
    if (fg >= 8 && !bright) {
      fg -= 8;
      attr |= A_BOLD;
    }
    int bg = static_cast<int>(cell.bg);
    if (bg >= 8 && !bright) bg -= 8;
    if (fg == -1 && bg == -1) return attr;
    const auto key = std::make_pair(fg, bg);
    auto it = pairs.find(key);
    if (it == pairs.end()) {
      const int next = static_cast<int>(pairs.size()) + 1;
      if (next >= COLOR_PAIRS || next > 32767) return attr;
      init_pair(static_cast<short>(next), static_cast<short>(fg), static_cast<short>(bg));
      it = pairs.emplace(key, static_cast<short>(next)).first;
    }
    return attr | COLOR_PAIR(it->second);
  }
};

TerminalScreen::TerminalScreen(TerminalTarget target) : target_(std::move(target)) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
}

TerminalScreen::~TerminalScreen() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void TerminalScreen::wake() {
  if (wake_write_ < 0) return;
  const char byte = 'w';
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
}

void TerminalScreen::PostEvent(const Event& event) {
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    // Redraw requests that the loop has not taken yet are one request.
    if (event.is_custom() && !events_.empty() && events_.back().is_custom()) return;
    events_.push_back(event);
  }
  wake();
}

void TerminalScreen::Exit() {
  exit_requested_.store(true);
  wake();
}

CellGrid TerminalScreen::last_frame() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return frame_;
}

void TerminalScreen::draw(Curses& curses, const Component& component) {
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  CellGrid grid(cols, rows);
  if (component.render) render_element(component.render(), grid);
  for (int y = 0; y < grid.height(); ++y) {
    for (int x = 0; x < grid.width(); ++x) {
      const Cell& cell = grid.at(x, y);
      if (cell.glyph.empty()) continue;  // covered by the wide glyph to its left
      attrset(curses.attributes(cell));
      mvaddstr(y, x, cell.glyph.c_str());  // the bottom-right cell reports an error but is drawn
    }
  }
  attrset(A_NORMAL);
  refresh();
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    frame_ = std::move(grid);
  }
  frames_drawn_.fetch_add(1);
}

bool TerminalScreen::Loop(const Component& component, std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (wake_read_ < 0) return fail("cannot make the wake-up pipe");

  Curses curses;
  if (target_.end_on_signals) {
    g_signal_seen.store(false);
    g_signal_wake_fd.store(wake_write_);
    struct sigaction action = {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &action, &curses.old_actions[i]);
    curses.signals_installed = true;
  }
  const int in_fd = ::dup(target_.in_fd);
  const int out_fd = ::dup(target_.out_fd);
  if (in_fd >= 0) curses.in = ::fdopen(in_fd, "r");
  if (out_fd >= 0) curses.out = ::fdopen(out_fd, "w");
  if (curses.in == nullptr || curses.out == nullptr) {
    if (curses.in == nullptr && in_fd >= 0) ::close(in_fd);
    if (curses.out == nullptr && out_fd >= 0) ::close(out_fd);
    return fail("cannot open the terminal");
  }
  curses.screen = newterm(target_.term.empty() ? nullptr : target_.term.c_str(), curses.out, curses.in);
  if (curses.screen == nullptr) return fail("unknown terminal type");
  set_term(curses.screen);
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    curses.colors = true;
    curses.color_count = COLORS;
  }

  const auto handle = [&component](const Event& e) {
    if (component.on_event) component.on_event(e);
  };
  draw(curses, component);
  bool terminal_gone = false;
  const auto signalled = [this] { return target_.end_on_signals && g_signal_seen.load(); };
  while (!exit_requested_.load() && !signalled() && !terminal_gone) {
    pollfd fds[2] = {{curses.in ? fileno(curses.in) : -1, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // Keys, posted events and the end signals wake the poll; the time-out only catches a resize
    // whose signal reached another thread.
    ::poll(fds, 2, kIdleCheckMs);
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) terminal_gone = true;
    char drain[64];
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }
    std::deque<Event> posted;
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      posted.swap(events_);
    }
    // Only a posted event, a key or a resize changes the frame: a quiet wake draws nothing.
    bool changed = !posted.empty();
    for (const Event& e : posted) handle(e);
    for (int key = getch(); key != ERR && !exit_requested_.load(); key = getch()) {
      changed = true;
      if (key == KEY_RESIZE) continue;
      if (key == KEY_BTAB) {
        handle(Event::TabReverse);
      } else if (key == '\t') {
        handle(Event::Tab);
      } else if (key >= 0x20 && key < 0x7F) {
        handle(Event::Character(static_cast<char>(key)));
      }
    }
    if (exit_requested_.load()) break;
    if (changed) draw(curses, component);
  }
  exit_requested_.store(false);
  return true;
}

}  // namespace kel::term
