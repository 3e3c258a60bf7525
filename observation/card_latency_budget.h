#pragma once
// The box side of the audio path's latency: the card's playout and capture queues, its converter
// filters and its analog paths, for the cards whose figures are known.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/audio/latency_segment.h"

namespace kel::driver {

struct CardLatencyInput {
  uint32_t rate = 0;
  uint32_t period = 0;
  uint32_t level_target = 0;
  uint32_t capacity = 0;
  uint32_t ring_capacity = 0;  // 0: the same as capacity
  uint32_t read_chunk = 0;     // 0: the period
  uint32_t capture_packet = 0;
  bool capacity_from_hardware = false;
  std::string card;
};

constexpr size_t kCardLatencySegments = 8;

// The card name inside an ALSA device text ("hw:NAME,0" and "plughw:NAME,0" give NAME), trimmed;
// possibly empty.
std::string alsa_card_from_device(std::string_view device);

// True when the card's analog and filter figures are known ("UltraLiteMk3").
bool is_known_latency_card(std::string_view card);

// The eight box segments, ids 4 to 11 in order; a segment whose inputs are missing is unknown
// (origin unknown, frames and us not a number).
std::array<LatencySegment, kCardLatencySegments> card_latency_budget(const CardLatencyInput& input);

}  // namespace kel::driver
