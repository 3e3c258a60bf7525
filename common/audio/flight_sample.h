#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel::driver {

// One neighbour of an incident's trigger, 20 bytes, copied byte for byte into the telemetry page.
struct FlightSample {
  static constexpr uint16_t kMarkerEvent = 2;   // made from an event record
  static constexpr uint16_t kMarkerFlight = 0;  // made from a flight record

  int32_t rel_us = 0;
  int32_t headroom_us = 0;
  uint32_t queued_frames = 0;
  uint32_t seq = 0;
  uint16_t kind = 0;
  uint16_t marker = 0;
};

static_assert(std::is_standard_layout_v<FlightSample> && std::is_trivially_copyable_v<FlightSample>);
static_assert(sizeof(FlightSample) == 20);
static_assert(offsetof(FlightSample, rel_us) == 0);
static_assert(offsetof(FlightSample, headroom_us) == 4);
static_assert(offsetof(FlightSample, queued_frames) == 8);
static_assert(offsetof(FlightSample, seq) == 12);
static_assert(offsetof(FlightSample, kind) == 16);
static_assert(offsetof(FlightSample, marker) == 18);

}  // namespace kel::driver
