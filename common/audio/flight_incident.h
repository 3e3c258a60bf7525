#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/audio/flight_sample.h"

namespace kel::driver {

// An excerpt around a suspicious real-time record, 480 bytes, copied byte for byte into the
// telemetry page. A value-initialised incident is all zero; every byte not filled stays 0.
struct FlightIncident {
  static constexpr size_t kSamples = 8;
  static constexpr size_t kStreamBytes = 8;
  static constexpr size_t kSummaryBytes = 96;

  uint64_t id = 0;
  uint64_t mono_ns = 0;  // steady clock
  uint64_t wall_ms = 0;  // wall clock, ms since 1970, when stored
  uint64_t epoch = 0;
  uint32_t seq = 0;
  uint32_t kind = 0;
  uint32_t pre = 0;
  uint32_t post = 0;
  uint32_t frames = 0;
  uint16_t pre_count = 0;   // 0..8 filled pre_samples
  uint16_t post_count = 0;  // 0..8 filled post_samples
  FlightSample pre_samples[kSamples] = {};
  FlightSample post_samples[kSamples] = {};
  char stream[kStreamBytes] = {};
  char summary[kSummaryBytes] = {};

  // Copies text into stream, cut to 7 characters, zero-padded.
  void set_stream(const char* text);
  // Copies text into summary, cut to 95 characters, zero-padded.
  void set_summary(const char* text);
  // Appends a pre sample; returns false (nothing stored) when all 8 are used.
  bool add_pre_sample(const FlightSample& s);
  // Appends a post sample; returns false (nothing stored) when all 8 are used.
  bool add_post_sample(const FlightSample& s);
};

static_assert(std::is_standard_layout_v<FlightIncident> && std::is_trivially_copyable_v<FlightIncident>);
static_assert(sizeof(FlightIncident) == 480);
static_assert(offsetof(FlightIncident, id) == 0);
static_assert(offsetof(FlightIncident, mono_ns) == 8);
static_assert(offsetof(FlightIncident, wall_ms) == 16);
static_assert(offsetof(FlightIncident, epoch) == 24);
static_assert(offsetof(FlightIncident, seq) == 32);
static_assert(offsetof(FlightIncident, kind) == 36);
static_assert(offsetof(FlightIncident, pre) == 40);
static_assert(offsetof(FlightIncident, post) == 44);
static_assert(offsetof(FlightIncident, frames) == 48);
static_assert(offsetof(FlightIncident, pre_count) == 52);
static_assert(offsetof(FlightIncident, post_count) == 54);
static_assert(offsetof(FlightIncident, pre_samples) == 56);
static_assert(offsetof(FlightIncident, post_samples) == 216);
static_assert(offsetof(FlightIncident, stream) == 376);
static_assert(offsetof(FlightIncident, summary) == 384);

}  // namespace kel::driver
