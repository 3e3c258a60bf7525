/*
 * Runs queued jobs on a fixed group of threads that share one mutex and condition variable. Jobs
 * run outside the lock, so a slow one holds up neither post() nor the other threads.
 */
#include "panel/app/job_lane.h"

#include <exception>
#include <system_error>
#include <utility>

namespace kel::driver {

JobLane::~JobLane() { stop(); }

bool JobLane::start(size_t threads) {
  std::unique_lock<std::mutex> guard(lock_);
  if (running_) return true;
  stopping_ = false;
  // Set before the threads are created, so that stop() does its work when only some of them could
  // start.
  running_ = true;
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&JobLane::run, this);
    return true;
  } catch (const std::system_error&) {
    // stop() takes this same non-recursive mutex, and the threads already started need it to exit.
    guard.unlock();
    stop();
    return false;
  }
}

bool JobLane::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_ || stopping_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void JobLane::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    stopping_ = true;
    // Swapped out so that the joins happen without the lock, which run() needs to drain the queue.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
}

void JobLane::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // A job answers its own failures; one that escapes must not end the lane.
    }
    guard.lock();
  }
}

}  // namespace kel::driver
