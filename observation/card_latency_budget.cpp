/*
 * Turns one card's rate, buffer geometry and name into eight latency segments, in frames and in
 * microseconds. All slots start as unknown, and a slot gets figures only when its own inputs are
 * present, so a gap shows as not a number instead of zero. Converter and analog figures come from
 * a constant table, queue figures from the buffer sizes. The table match is exact, so a device
 * text must first be reduced to its bare card name.
 */
#include "observation/card_latency_budget.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace kel::driver {
namespace {

// Not a number spreads through a sum, so adding an unknown segment makes the total unknown rather
// than too small. Test for it with std::isnan, since == never matches it.
constexpr double kCardNoValue = std::numeric_limits<double>::quiet_NaN();

struct CardBand {
  // Both ends belong to the band.
  uint32_t min_rate;
  uint32_t max_rate;
  double analog_path;  // frames, each direction
  double dac_filter;
  double adc_filter;
};

struct CardFigures {
  const char* name;
  CardBand bands[2];
};

// Analog path: half of a measured loop sum (69.90 and 106.90 frames); filters from the
// converters' datasheets (DAC AK4358, double speed assumed equal; ADC CS5368).
constexpr CardFigures kCardLatencyTable[] = {
    {"UltraLiteMk3", {{1, 54000, 34.95, 19.1, 12.0}, {54001, 108000, 53.45, 19.1, 9.0}}},
};

// For UltraLiteMk3, 48000 falls in the first band and 96000 in the second; 0 and 192000 fall in
// neither and give null although the card is known. The pointer refers to the constant table, so
// it stays valid.
const CardBand* find_card_band(std::string_view card, uint32_t rate) {
  for (const CardFigures& figures : kCardLatencyTable) {
    if (card != figures.name) continue;
    for (const CardBand& band : figures.bands)
      if (rate >= band.min_rate && rate <= band.max_rate) return &band;
  }
  return nullptr;
}

LatencySegment unknown_card_segment(uint8_t id) {
  LatencySegment s;
  s.id = id;
  s.frames = kCardNoValue;
  s.us = kCardNoValue;
  // Zero here does not mean exact; the origin is what marks the segment as unknown.
  s.unc_us = 0.0;
  s.origin = LatencySegment::kUnknown;
  s.additive = 1;
  return s;
}

}  // namespace

std::string alsa_card_from_device(std::string_view device) {
  if (device.starts_with("plughw:"))
    device.remove_prefix(7);
  else if (device.starts_with("hw:"))
    device.remove_prefix(3);
  const size_t comma = device.find(',');
  if (comma != std::string_view::npos) device = device.substr(0, comma);
  while (!device.empty() && std::isspace(static_cast<unsigned char>(device.front()))) device.remove_prefix(1);
  while (!device.empty() && std::isspace(static_cast<unsigned char>(device.back()))) device.remove_suffix(1);
  return std::string(device);
}

bool is_known_latency_card(std::string_view card) {
  for (const CardFigures& figures : kCardLatencyTable)
    if (card == figures.name) return true;
  return false;
}

std::array<LatencySegment, kCardLatencySegments> card_latency_budget(const CardLatencyInput& in) {
  std::array<LatencySegment, kCardLatencySegments> out;
  for (uint8_t i = 0; i < kCardLatencySegments; ++i) out[i] = unknown_card_segment(static_cast<uint8_t>(4 + i));

  const double rate = static_cast<double>(in.rate);
  // The rate is the divisor in us(), so no queue figure is set when it is 0.
  const bool geometry = in.rate != 0 && in.period != 0;
  const uint32_t ring = in.ring_capacity != 0 ? in.ring_capacity : in.capacity;
  const uint32_t read_eff = in.read_chunk != 0 ? in.read_chunk : in.period;
  const bool known_card = is_known_latency_card(in.card);
  auto us = [rate](double frames) { return frames * 1e6 / rate; };
  auto set = [&](LatencySegment& s, double frames, double unc_frames, uint8_t origin, bool additive) {
    s.frames = frames;
    s.us = us(frames);
    s.unc_us = us(unc_frames);
    s.origin = origin;
    s.additive = additive ? 1 : 0;
  };
  const uint8_t playback_origin = in.capacity_from_hardware ? LatencySegment::kActualGeometry : LatencySegment::kSetting;

  if (geometry && in.level_target != 0) set(out[0], in.level_target, in.period, LatencySegment::kSetting, true);
  // Set ahead of the capacity test, so the segment stays out of sums even while it is unknown.
  out[1].additive = 0;
  if (geometry && in.capacity != 0) set(out[1], in.capacity, in.period, playback_origin, false);
  // Needs no geometry: a matching band implies a rate of at least 1. At 48000 the analog path of
  // 34.95 frames becomes about 728 us.
  if (const CardBand* band = find_card_band(in.card, in.rate)) {
    set(out[2], band->analog_path, 0, LatencySegment::kEstimated, true);
    set(out[3], band->dac_filter, 0, LatencySegment::kDatasheet, true);
    set(out[4], band->adc_filter, 0, LatencySegment::kDatasheet, true);
    set(out[5], band->analog_path, 0, LatencySegment::kEstimated, true);
  }
  if (geometry) {
    // With period 256, ring 1024 and read chunk 256 this gives 256 + 768 = 1024 frames, uncertain
    // by 256. Requiring period < ring also keeps the unsigned subtraction from wrapping.
    const bool ring_term = known_card && in.period < ring;
    const double frames = ring_term ? double(read_eff) + double(ring - in.period) : double(read_eff);
    const double unc = ring_term ? double(std::max(in.period, read_eff)) : double(read_eff);
    if (std::isfinite(frames))
      set(out[6], frames, unc, ring_term ? uint8_t{LatencySegment::kEstimated} : playback_origin, true);
    if (read_eff != 0 && in.capture_packet != 0) {
      // A packet of 480 with reads of 256 leaves 224 frames; a packet no larger than the read
      // gives a known 0, and the test keeps the unsigned difference from wrapping.
      const double packetize = in.capture_packet > read_eff ? double(in.capture_packet - read_eff) : 0.0;
      set(out[7], packetize, 0, LatencySegment::kSetting, true);
    }
  }
  return out;
}

}  // namespace kel::driver
