#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "driver/stagebox/i_cancellable_wait.h"

namespace kel::driver {

// Waits for a box to switch to the rate a DAW asked for: re-sends the request after every step
// that ends before the deadline, and gives up when the deadline passes while the box still runs at
// the rate it had when the request was made. One thread at a time; a new request ends the last.
class StageboxRateSwitch {
 public:
  struct Hooks {
    std::function<uint32_t()> box_rate;        // the rate the box last announced
    std::function<uint32_t()> transport_rate;  // the rate of the transport's geometry
    std::function<void(uint32_t)> resend;      // asks the box for the rate again
    std::function<void()> gave_up;             // the deadline passed without a switch
  };

  // wait times each step; steady_ns is the clock of the deadline.
  StageboxRateSwitch(Hooks hooks, ICancellableWait& wait, std::function<uint64_t()> steady_ns,
                     uint64_t wait_ms = 6000, uint64_t resend_ms = 500);
  // Ends the thread and waits for it.
  ~StageboxRateSwitch();
  StageboxRateSwitch(const StageboxRateSwitch&) = delete;
  StageboxRateSwitch& operator=(const StageboxRateSwitch&) = delete;

  // Ends a previous wait and starts waiting for rate; false when no thread could be started.
  bool start(uint32_t rate);
  // Ends the wait, if any, and waits for its thread.
  void stop();
  // The box announced a rate: a waiting thread looks again at once.
  void wake();

  // Waits that ended at the deadline without a switch.
  uint32_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // Requests re-sent by all waits so far.
  uint64_t resends() const { return resends_.load(std::memory_order_relaxed); }

 private:
  void run(uint32_t box_rate_at_start, uint32_t rate);

  Hooks hooks_;
  ICancellableWait& wait_;
  std::function<uint64_t()> steady_ns_;
  const uint64_t wait_ms_;
  const uint64_t resend_ms_;

  std::mutex control_lock_;  // serialises start and stop; guards thread_
  std::thread thread_;
  std::mutex lock_;  // the waiting thread's mutex; guards quit_
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<uint32_t> failures_{0};
  std::atomic<uint64_t> resends_{0};
};

}  // namespace kel::driver
