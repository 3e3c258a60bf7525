#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/plugin/io_trace_record.h"

namespace kel::driver {

class DriverLog;

// A bounded ring of trace records: any number of IO threads add without locks or allocation, one
// control-side reader takes them in order. A full ring drops the new record and counts it.
class IoTraceRing {
 public:
  static constexpr size_t kCapacity = 256;

  IoTraceRing();
  IoTraceRing(const IoTraceRing&) = delete;
  IoTraceRing& operator=(const IoTraceRing&) = delete;

  // Adds a record; false (and counted) when the ring is full. Real-time safe.
  bool push(const IoTraceRecord& record);
  // Takes the oldest record into out; false when the ring is empty. One reader at a time.
  bool pop(IoTraceRecord* out);
  // Records dropped because the ring was full, taken (reset to 0).
  uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  struct Cell {
    std::atomic<uint64_t> sequence{0};
    IoTraceRecord record;
  };

  std::array<Cell, kCapacity> cells_;
  alignas(64) std::atomic<uint64_t> push_position_{0};
  alignas(64) std::atomic<uint64_t> pop_position_{0};
  std::atomic<uint64_t> dropped_{0};
};

// The plug-in's trace ring.
IoTraceRing& io_trace_ring();

// Writes every record waiting in the ring to the log, after a line for the records dropped since
// the last drain; returns the number of records written.
size_t drain_io_trace(IoTraceRing& ring, DriverLog& log);

}  // namespace kel::driver
