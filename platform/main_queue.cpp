/*
 * Runs work items and timer handlers one at a time, on the queue's own thread or, in manual mode,
 * inside advance and run_pending on the caller's thread. Both modes go through run_one_due, which
 * prefers work to timers and releases mu_ while it calls out, so a handler may itself queue work
 * or add and cancel timers. mu_ guards the work, the timers, the manual clock and the stop flag.
 */
#include "platform/main_queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/host_time.h"

namespace kel::platform {
namespace {
// -1 means undecided, which leaves the choice to the environment variable; 0 and 1 come from
// set_main_manual.
std::atomic<int> g_main_manual{-1};
}

MainQueue::MainQueue(bool manual) : manual_(manual) {
  if (!manual_) thread_ = std::thread([this] { run_thread(); });
}

MainQueue::~MainQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread checks stop_ between items, so the item in progress finishes and whatever is still
  // queued is dropped.
  if (thread_.joinable()) thread_.join();
}

MainQueue& MainQueue::main() {
  static MainQueue* queue = [] {
    int manual = g_main_manual.load();
    if (manual < 0) {
      const char* env = std::getenv("KEL_MAIN_QUEUE_MANUAL");
      manual = (env && std::strcmp(env, "1") == 0) ? 1 : 0;
    }
    return new MainQueue(manual == 1);  // lives for the whole process, like the system's queue
  }();
  return *queue;
}

void MainQueue::set_main_manual(bool manual) { g_main_manual.store(manual ? 1 : 0); }

void MainQueue::async(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

MainQueue::TimerId MainQueue::add_timer(uint64_t first_delay_ns, uint64_t interval_ns, uint64_t,
                                        std::function<void()> handler) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    const uint64_t now = manual_ ? manual_now_ : monotonic_ns();
    timers_[id] = Timer{now + first_delay_ns, interval_ns, std::move(handler)};
  }
  cv_.notify_all();
  return id;
}

void MainQueue::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  // No notification is needed: a thread sleeping towards the erased timer wakes, finds nothing due
  // and computes its wait again.
  timers_.erase(id);
}

uint64_t MainQueue::now_ns() const {
  if (!manual_) return monotonic_ns();
  std::lock_guard<std::mutex> lock(mu_);
  return manual_now_;
}

// Runs one work item, or else the earliest timer due at or before now; false when nothing ran.
bool MainQueue::run_one_due(std::unique_lock<std::mutex>& lock, uint64_t now) {
  if (!work_.empty()) {
    auto fn = std::move(work_.front());
    work_.erase(work_.begin());
    lock.unlock();
    fn();
    lock.lock();
    return true;
  }
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.due <= now && (best == timers_.end() || it->second.due < best->second.due)) best = it;
  if (best == timers_.end()) return false;
  const TimerId id = best->first;
  // The handler is copied because the map entry may vanish during the call, either erased just
  // below for a one-shot timer or cancelled by the handler itself.
  auto handler = best->second.handler;
  if (best->second.interval == 0) {
    timers_.erase(best);
  } else {
    best->second.due += best->second.interval;
    // A live queue that has fallen behind skips missed runs: due 100, interval 10 and now 135 give
    // 110, then 145. Manual mode keeps 110, so advance replays each run.
    if (!manual_ && best->second.due < now) best->second.due = now + best->second.interval;
  }
  (void)id;
  lock.unlock();
  handler();
  lock.lock();
  return true;
}

void MainQueue::advance(uint64_t ns) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = manual_now_ + ns;
  for (;;) {
    while (run_one_due(lock, manual_now_)) {
    }
    uint64_t next = UINT64_MAX;
    for (auto& [id, t] : timers_) next = std::min(next, t.due);
    // Advancing from 0 by 100 with a timer due every 30 stops the clock at 30, 60 and 90; the next
    // due time, 120, lies past the target, so the clock ends at 100.
    if (next > target) break;
    manual_now_ = next;
  }
  manual_now_ = target;
}

void MainQueue::run_pending() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!work_.empty()) run_one_due(lock, manual_now_);
}

void MainQueue::run_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (run_one_due(lock, monotonic_ns())) continue;
    uint64_t next = UINT64_MAX;
    for (auto& [id, t] : timers_) next = std::min(next, t.due);
    if (next == UINT64_MAX) {
      cv_.wait(lock);
    } else {
      const uint64_t now = monotonic_ns();
      if (next > now) cv_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
  }
}

}  // namespace kel::platform
