#include "observation/host_latency_model.h"

#include <cmath>

#include "common/audio/host_latency_segments.h"
#include "observation/card_latency_budget.h"

namespace kel::driver {
namespace {

bool is_unknown_segment(const LatencySegment& s) {
  return s.origin == LatencySegment::kUnknown || !std::isfinite(s.us);
}

uint32_t round_up_to(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

// The box's ALSA period when it did not say: the frames of 660 us, rounded up to the card's
// granularity for the rate band, at least 32.
uint32_t default_box_period(uint32_t rate) {
  const uint32_t frames = static_cast<uint32_t>(std::ceil(double(rate) * 660.0 / 1e6));
  const uint32_t step = rate <= 48000 ? 8 : rate <= 96000 ? 16 : 32;
  const uint32_t period = round_up_to(frames, step);
  return period < 32 ? 32 : period;
}

// How much the playout target grows beyond the pre-roll: a period, or for a host buffer smaller
// than the period the largest divisor of the period not above that buffer (down to 16).
uint32_t playout_growth(uint32_t period, uint32_t host_buffer) {
  if (!(host_buffer < period && period >= 16)) return period;
  for (uint32_t d = host_buffer < 17 ? 16 : host_buffer; d > 16; --d)
    if (period % d == 0) return d;
  return period % 16 == 0 ? 16 : period;
}

}  // namespace

std::pair<bool, double> model_round_trip_latency(const LatencyModelInput& in) {
  const std::string card = alsa_card_from_device(in.audio_device);
  if (in.rate == 0 || in.host_buffer == 0 || card.empty()) return {false, 0.0};
  const bool known_card = is_known_latency_card(card);
  const bool firewire = known_card || in.controller_present;

  uint32_t period = in.box_period;
  if (period == 0) period = firewire ? default_box_period(in.rate) : 32;
  const uint32_t read_chunk = (firewire && period % 16 == 0 && period >= 17 && period <= 4096) ? 16 : period;
  const bool low = in.latency_mode == "low";
  const uint32_t preroll_periods = low ? 2 : 3;
  const uint32_t receive_quanta = low ? 3 : 4;
  const uint32_t growth = playout_growth(period, in.host_buffer);

  CardLatencyInput card_in;
  card_in.rate = in.rate;
  card_in.period = period;
  card_in.level_target = preroll_periods * period + growth;
  card_in.capacity = period * (firewire ? 3 : 2);
  card_in.ring_capacity = card_in.capacity;
  card_in.read_chunk = read_chunk;
  card_in.capture_packet = read_chunk;
  card_in.card = card;
  double card_us = 0.0;
  for (const LatencySegment& s : card_latency_budget(card_in)) {
    if (!s.additive) continue;
    if (is_unknown_segment(s)) return {false, 0.0};
    card_us += s.us;
  }

  HostLatencyInputs host_in;
  host_in.rate = in.rate;
  host_in.host_buffer_frames = in.host_buffer;
  host_in.packet_frames = in.host_buffer;
  host_in.margin_frames = receive_quanta * in.host_buffer / 2;
  host_in.quantum_frames = in.host_buffer;
  int unknown_host = 0;
  double host_us = 0.0;
  for (const LatencySegment& s : build_host_latency_segments(host_in)) {
    if (!s.additive) continue;
    if (is_unknown_segment(s)) {
      ++unknown_host;
      continue;
    }
    host_us += s.us;
  }
  if (unknown_host >= 3) return {false, 0.0};
  return {true, (card_us + host_us) / 1000.0};
}

}  // namespace kel::driver
