/*
 * Runs a waiting thread for a rate request. start() joins the previous thread, notes the box's
 * rate and launches run(), which sleeps in steps and re-sends until a rate hook shows the switch,
 * stop() is called or the deadline passes. The thread takes only lock_, so it can be joined under
 * control_lock_. Hooks must not call start() or stop(), which take control_lock_ and join the
 * thread the hooks run on.
 */
#include "driver/stagebox/stagebox_rate_switch.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kel::driver {

StageboxRateSwitch::StageboxRateSwitch(Hooks hooks, ICancellableWait& wait, std::function<uint64_t()> steady_ns,
                                       uint64_t wait_ms, uint64_t resend_ms)
    : hooks_(std::move(hooks)),
      wait_(wait),
      steady_ns_(std::move(steady_ns)),
      wait_ms_(wait_ms),
      resend_ms_(resend_ms) {}

StageboxRateSwitch::~StageboxRateSwitch() { stop(); }

void StageboxRateSwitch::stop() {
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> l(lock_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StageboxRateSwitch::start(uint32_t rate) {
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> l(lock_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> l(lock_);
    // Cleared only after the join; sooner, the old thread could miss the request to end.
    quit_ = false;
  }
  const uint32_t box_rate = hooks_.box_rate();
  try {
    thread_ = std::thread([this, box_rate, rate] { run(box_rate, rate); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Passing through lock_ keeps the notification from falling between a waiter's check and its
// sleep, where it would be lost.
void StageboxRateSwitch::wake() {
  { std::lock_guard<std::mutex> l(lock_); }
  cv_.notify_all();
}

void StageboxRateSwitch::run(uint32_t box_rate_at_start, uint32_t rate) {
  const uint64_t deadline = steady_ns_() + wait_ms_ * 1'000'000;
  const uint64_t step = (resend_ms_ >= 1 ? resend_ms_ : wait_ms_) * 1'000'000;
  std::unique_lock<std::mutex> l(lock_);
  // Runs with lock_ held, so the rate hooks must not call wake().
  const std::function<bool()> ended = [&] {
    return quit_ || hooks_.box_rate() != box_rate_at_start || hooks_.transport_rate() == rate;
  };
  for (;;) {
    if (ended()) return;
    const uint64_t now = steady_ns_();
    if (now >= deadline) break;
    if (!wait_.wait(cv_, l, std::min(step, deadline - now), ended)) return;
    if (ended()) return;
    // Nothing is sent at the deadline: with 6000 ms and 500 ms, full-length steps re-send at 500
    // to 5500 ms, 11 times.
    if (steady_ns_() >= deadline) break;
    l.unlock();
    hooks_.resend(rate);
    resends_.fetch_add(1, std::memory_order_relaxed);
    l.lock();
  }
  if (quit_ || hooks_.box_rate() != box_rate_at_start || hooks_.transport_rate() == rate) return;
  failures_.fetch_add(1, std::memory_order_relaxed);
  l.unlock();
  hooks_.gave_up();
}

}  // namespace kel::driver
