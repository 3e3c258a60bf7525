/*
 * Runs a tabbed frame on a screen loop in its own thread. The component built at start renders the
 * active tab between header and footer, and offers each event to the overridable hook before the
 * built-in keys. Title and log changes are stored under their own mutexes and then post a redraw
 * to the loop. The q key only asks the loop to end; its thread is joined later, by stopScreen or
 * the next start.
 */
#include "cli/dashboard/tui_base.h"

#include <cstdio>
#include <utility>

namespace tui {

using namespace kel::term;

TuiBase::TuiBase(TuiOptions options)
    : screen(std::move(options.terminal)), wallClock(std::move(options.wall_clock)) {
  if (!wallClock) wallClock = [] { return std::time(nullptr); };
}

TuiBase::~TuiBase() { stopScreen(); }

void TuiBase::stopScreen() {
  // Exit is requested only while running is set: with no loop to take it, the request would stay
  // pending and end the next loop at once.
  if (running.load()) {
    running.store(false);
    screen.Exit();
  }
  // A loop that ended by itself or by q still leaves a thread to join. This must not run on the
  // loop thread, which cannot join itself.
  if (loopThread.joinable()) loopThread.join();
}

bool TuiBase::onEvent(Event) { return false; }

bool TuiBase::allowsNavigation(const Event&) { return true; }

Element TuiBase::footer() const {
  return text(" 1-" + std::to_string(tabs.size()) + ": tab  Tab/S-Tab: cycle  j/k: scroll  q: quit") |
         color(Color::GrayDark);
}

void TuiBase::setTitle(const std::string& newTitle) {
  {
    std::lock_guard<std::mutex> lock(titleMutex);
    if (title == newTitle) return;
    title = newTitle;
  }
  // Asked for after the lock is released, since the loop thread takes titleMutex to build the
  // frame.
  requestRedraw();
}

void TuiBase::requestRedraw() {
  // Counts each request, including those PostEvent merges into a redraw already waiting.
  redrawRequestCount.fetch_add(1);
  screen.PostEvent(Event::Custom);
}

void TuiBase::addTab(char key, const std::string& tabTitle, std::function<Element()> render) {
  // tabs has no lock and the loop thread reads it, so it must not change while the loop runs.
  tabs.push_back(Tab{key, tabTitle, std::move(render)});
}

void TuiBase::appendLog(const std::string& line) {
  const std::time_t now = wallClock();
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
  {
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.push_back(std::string(stamp) + " " + line);
    while (logLines.size() > kMaxLogLines) logLines.pop_front();
  }
  requestRedraw();
}

std::vector<std::string> TuiBase::logSnapshot() const {
  std::lock_guard<std::mutex> lock(logMutex);
  return {logLines.begin(), logLines.end()};
}

Element TuiBase::buildFrame() {
  // The tab renders before titleMutex is taken, so its render function may call setTitle without
  // locking the mutex twice.
  Element content = tabs.empty() ? text(" (no tabs)") : tabs[static_cast<size_t>(activeTab.load())].render();
  Element header;
  {
    std::lock_guard<std::mutex> lock(titleMutex);
    Element titleLine = hbox({text(" " + title + " ") | bold | color(Color::White), filler(),
                              text(" " + statusText + " ") | color(Color::GrayLight)}) |
                        bgcolor(Color::Blue);
    Elements bar = {text(" ")};
    for (size_t i = 0; i < tabs.size(); ++i) {
      // Key '1' and title "Log" give "[1 Log]" when active and " 1 Log " otherwise, equally wide,
      // so the bar does not shift.
      const std::string label = std::string(1, tabs[i].key) + " " + tabs[i].title;
      if (static_cast<int>(i) == activeTab)
        bar.push_back(text("[" + label + "]") | bold | color(Color::White) | bgcolor(Color::Blue));
      else
        bar.push_back(text(" " + label + " ") | color(Color::GrayLight));
      bar.push_back(text(" "));
    }
    header = vbox({titleLine, hbox(std::move(bar)), separator()});
  }
  return vbox({header, content | flex, separator(), footer()});
}

Component TuiBase::buildComponent() {
  return CatchEvent(Renderer([this] { return buildFrame(); }), [this](const Event& event) {
    if (onEvent(event)) return true;
    return handleNavigation(event);
  });
}

bool TuiBase::handleNavigation(const Event& event) {
  if (!allowsNavigation(event)) return false;
  const int count = static_cast<int>(tabs.size());
  // Tab keys are tried before the fixed keys, so a tab keyed 'j' takes that key from scrolling.
  // Tabs past the ninth are reached by cycling only.
  for (int i = 0; i < count && i < 9; ++i) {
    if (event == Event::Character(tabs[static_cast<size_t>(i)].key)) {
      activeTab = i;
      return true;
    }
  }
  if (event == Event::Tab && count > 0) {
    activeTab = (activeTab.load() + 1) % count;
    return true;
  }
  if (event == Event::TabReverse && count > 0) {
    // Adding count first keeps the dividend from going negative: with 4 tabs, tab 0 goes to (4 + 0
    // - 1) % 4 = 3.
    activeTab = (count + activeTab.load() - 1) % count;
    return true;
  }
  if (event == Event::Character('j')) {
    ++scrollOffset;
    return true;
  }
  if (event == Event::Character('k')) {
    if (scrollOffset.load() > 0) --scrollOffset;
    return true;
  }
  if (event == Event::Character('q') || event == Event::Character('Q')) {
    running.store(false);
    screen.Exit();
    return true;
  }
  return false;
}

void TuiBase::startScreen() {
  if (running.load()) return;
  // A screen that already ran and stopped is joined before it starts again.
  if (loopThread.joinable()) loopThread.join();
  running.store(true);
  {
    // Set before the thread starts, so a waitUntilStopped right after startScreen waits for this
    // loop instead of returning at once.
    std::lock_guard<std::mutex> lock(loopEndMutex);
    loopRunning = true;
  }
  Component component = buildComponent();
  loopThread = std::thread([this, component = std::move(component)] {
    // A terminal that cannot be opened also returns here, so waiters are released in that case
    // too.
    screen.Loop(component);
    running.store(false);
    {
      std::lock_guard<std::mutex> lock(loopEndMutex);
      loopRunning = false;
    }
    loopEnd.notify_all();
  });
}

void TuiBase::waitUntilStopped() {
  std::unique_lock<std::mutex> lock(loopEndMutex);
  loopEnd.wait(lock, [this] { return !loopRunning; });
}

}  // namespace tui
