/*
 * Carries trace records from IO threads to the driver log through a fixed array of cells. Each
 * cell's sequence number tells whether it is free for a push or ready for a pop, so no lock is
 * needed.
 */
#include "driver/plugin/io_trace_ring.h"

#include "driver/core/driver_log.h"

namespace kel::driver {

IoTraceRing::IoTraceRing() {
  // A cell is free for position p when its sequence equals p, so cell i starts at i.
  for (size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool IoTraceRing::push(const IoTraceRecord& record) {
  uint64_t position = push_position_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[position % kCapacity];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    const int64_t difference = int64_t(sequence) - int64_t(position);
    if (difference == 0) {
      // A failed exchange reloads position, and the loop tries again from there.
      if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        cell.record = record;
        // Stored after the record: the release pairs with pop's acquire, so a reader never sees a
        // half-written record.
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (difference < 0) {
      // The previous lap is still unread: position 256 finds sequence 1 in cell 0, a difference of
      // -255.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      position = push_position_.load(std::memory_order_relaxed);
    }
  }
}

bool IoTraceRing::pop(IoTraceRecord* out) {
  const uint64_t position = pop_position_.load(std::memory_order_relaxed);
  Cell& cell = cells_[position % kCapacity];
  const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
  if (sequence != position + 1) return false;
  *out = cell.record;
  // Frees the cell for the next lap: position 0 leaves 256.
  cell.sequence.store(position + kCapacity, std::memory_order_release);
  pop_position_.store(position + 1, std::memory_order_relaxed);
  return true;
}

namespace {
// Built at load, so the first IO thread to trace meets no initialisation guard.
IoTraceRing g_io_trace_ring;
}  // namespace

IoTraceRing& io_trace_ring() { return g_io_trace_ring; }

size_t drain_io_trace(IoTraceRing& ring, DriverLog& log) {
  if (const uint64_t dropped = ring.take_dropped())
    log.logf("IO trace: %llu records dropped (ring full)", static_cast<unsigned long long>(dropped));
  size_t written = 0;
  IoTraceRecord record;
  char line[256];
  while (ring.pop(&record)) {
    record.format(line, sizeof line);
    log.logf("%s", line);
    ++written;
  }
  return written;
}

}  // namespace kel::driver
