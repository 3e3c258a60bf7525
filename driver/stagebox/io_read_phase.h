#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// Learns when the IO thread reads the input playout: the period of its cycles and the phase of its
// on-time reads. The receive thread then takes the box's datagrams just before the next read
// instead of at a fixed pace. note_read() is for the IO thread only (no lock, no system call);
// next_read_after() and period_ns() may be called from any thread.
class IoReadPhase {
 public:
  static constexpr int64_t kSameCycleNs = 250'000;     // reads closer than this are one cycle's
  static constexpr int64_t kMaxPeriodNs = 50'000'000;  // a longer pause learns the pace anew
  static constexpr uint32_t kSteadyReads = 4;          // reads in a row before the pace is published

  // Records a read at now_ns (steady clock).
  void note_read(int64_t now_ns);

  // The first expected read after after_ns, or 0 while the pace is unknown or stale (the last read
  // more than two periods before after_ns).
  int64_t next_read_after(int64_t after_ns) const;

  // The learned time between cycles in ns, 0 while unknown.
  int64_t period_ns() const { return published_period_.load(std::memory_order_relaxed); }

 private:
  void publish(int64_t due, int64_t period);

  // IO thread only.
  int64_t last_ns_ = 0;
  int64_t period_ = 0;
  int64_t due_ = 0;
  uint32_t steady_ = 0;

  std::atomic<int64_t> published_due_{0};
  std::atomic<int64_t> published_period_{0};
};

}  // namespace kel::driver
