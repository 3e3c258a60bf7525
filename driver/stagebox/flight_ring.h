#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/stagebox/flight_record.h"

namespace kel::driver {

// Single-producer single-consumer ring of 4096 FlightRecords. The producer (one real-time thread)
// pushes without locking or allocating; a record that finds the ring full is dropped. The consumer
// (the dump) takes records in order and may empty the ring.
class FlightRing {
 public:
  static constexpr uint32_t kCapacity = 4096;

  FlightRing();
  FlightRing(const FlightRing&) = delete;
  FlightRing& operator=(const FlightRing&) = delete;

  // Producer: appends the record; false when the ring is full.
  bool push(const FlightRecord& record);
  // Consumer: moves up to max oldest records to out; returns how many.
  size_t take(FlightRecord* out, size_t max);
  // Consumer: drops every waiting record.
  void clear();
  // Records waiting.
  uint32_t fill() const;

 private:
  std::unique_ptr<FlightRecord[]> slots_;
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
};

}  // namespace kel::driver
