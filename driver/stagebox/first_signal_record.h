#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// The IO thread's note of one early or periodic IO operation with its signal peak; the flag is
// written last, so a reader that sees it set reads a whole record.
struct FirstSignalRecord {
  std::atomic<uint8_t> set{0};
  std::atomic<uint64_t> io_number{0};
  std::atomic<uint32_t> frames{0};
  std::atomic<float> peak{0.0f};

  // Writes the record and then its flag; real-time safe.
  void write(uint64_t number, uint32_t frame_count, float peak_value) {
    io_number.store(number, std::memory_order_relaxed);
    frames.store(frame_count, std::memory_order_relaxed);
    peak.store(peak_value, std::memory_order_relaxed);
    set.store(1, std::memory_order_release);
  }
};

}  // namespace kel::driver
