#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// The input playout's counters, bumped with atomic increments on the real-time threads and read
// without a lock by the transport's statistics, the telemetry page and the dumps.
struct PlayoutCounters {
  std::atomic<uint64_t> drift_trims{0};
  std::atomic<uint64_t> drift_crossfades{0};
  std::atomic<uint64_t> drift_flushes{0};
  std::atomic<uint64_t> underrun_rebases{0};
  std::atomic<uint64_t> margin_growths{0};
  std::atomic<uint64_t> start_alignments{0};
  std::atomic<uint64_t> host_skipped_frames_playout{0};
  // Incremented by every configure and reset.
  std::atomic<uint64_t> configure_generation{0};
  // Packets the receive thread dropped because a configure or reset held the receive lock.
  std::atomic<uint64_t> rx_busy_drops{0};
  // Reads answered with 0 frames because a configure or reset was under way.
  std::atomic<uint64_t> reads_during_reconfigure{0};

  static void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

}  // namespace kel::driver
