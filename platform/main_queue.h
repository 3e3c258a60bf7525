#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::platform {

// A serial queue with repeating timers: the stand-in for the audio server's main dispatch queue.
// Work items and timer handlers never run concurrently with each other. In manual mode no thread
// runs: time starts at 0 and moves only when a test calls advance().
class MainQueue {
 public:
  using TimerId = uint64_t;

  explicit MainQueue(bool manual);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // The process-wide main queue; manual when KEL_MAIN_QUEUE_MANUAL=1 at first use or set_main_manual() came first.
  static MainQueue& main();
  // Makes the process-wide queue manual; has effect only before its first use.
  static void set_main_manual(bool manual);

  // Runs fn on the queue as soon as it can.
  void async(std::function<void()> fn);
  // Starts a timer: first run after first_delay_ns, then every interval_ns (0: once). The leeway is
  // how late a run may be; it is accepted and not used here. Returns an id for cancel().
  TimerId add_timer(uint64_t first_delay_ns, uint64_t interval_ns, uint64_t leeway_ns, std::function<void()> handler);
  // Stops a timer; a handler already running finishes.
  void cancel(TimerId id);

  // Manual mode: moves time forward by ns, running work and timers that fall due, in time order.
  void advance(uint64_t ns);
  // Manual mode: runs queued work items without moving time.
  void run_pending();
  // The queue's clock in nanoseconds (monotonic clock, or the manual clock).
  uint64_t now_ns() const;
  bool manual() const { return manual_; }

 private:
  struct Timer {
    uint64_t due;
    uint64_t interval;
    std::function<void()> handler;
  };
  void run_thread();
  bool run_one_due(std::unique_lock<std::mutex>& lock, uint64_t now);

  const bool manual_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> work_;
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  uint64_t manual_now_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kel::platform
