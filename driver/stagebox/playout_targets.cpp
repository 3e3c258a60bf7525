/*
 * Derives the playout's fill targets in whole frames, from the quantum through the margin and the
 * setpoint to the two thresholds above it. The thresholds build on the capped setpoint, so a small
 * ring lowers them too. Sums are formed in 64 bits and saturate when stored in 32.
 */
#include "driver/stagebox/playout_targets.h"

#include <algorithm>
#include <limits>

namespace kel::driver {

namespace {

uint32_t clamp_u32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }

}  // namespace

uint32_t PlayoutTargets::quantum_for(uint32_t packet_frames, uint32_t host_frames, uint32_t sample_rate) {
  const uint32_t pf = packet_frames ? packet_frames : kDefaultPacketFrames;
  uint32_t q = std::max(pf, host_frames);
  if (sample_rate >= kHighRate) q = std::max(q, kHighRateMinQuantum);
  return q;
}

uint32_t PlayoutTargets::half_quanta_for(uint32_t fw_margin_half_quanta, const MarginPair& pair) {
  return fw_margin_half_quanta ? fw_margin_half_quanta : pair.initial_half_quanta;
}

uint32_t PlayoutTargets::setpoint_limit(uint32_t ring_frames, uint32_t quantum) {
  if (ring_frames == 0) return std::numeric_limits<uint32_t>::max();
  const uint32_t less_one_buffer = ring_frames > quantum ? ring_frames - quantum : 0;
  // At a quantum of 64, a ring of 100 frames allows 64 rather than 36, and a ring of 40 allows 40.
  return std::min(ring_frames, std::max(less_one_buffer, quantum));
}

void PlayoutTargets::compute(const Inputs& in) {
  const uint32_t q = quantum_for(in.packet_frames, in.host_frames, in.sample_rate);
  quantum = q;
  const uint64_t h = half_quanta_for(in.fw_margin_half_quanta, in.pair);
  const uint64_t half = h * q / 2;
  base_margin = half;
  uint64_t m;
  if (in.extra_margin < 0) {
    m = half;
  } else {
    m = std::min<uint64_t>(uint64_t(in.pair.max_quanta) * q, half + uint64_t(in.extra_margin));
  }
  margin = clamp_u32(m);
  // Taken back from the clamped margin, so it holds what was really added to the base.
  extra_margin = int64_t(margin) - int64_t(half);
  const uint64_t ideal_low = uint64_t(q) + margin;
  const uint64_t low = std::min<uint64_t>(ideal_low, setpoint_limit(in.ring_frames, q));
  target_low = clamp_u32(low);
  const uint64_t trim = low + std::max<uint64_t>(q / 2, in.trim_headroom_frames);
  target_trim = clamp_u32(trim);
  // With quantum 64, margin 96, headroom 32 and no ring cap, low is 160, trim 192 and flush
  // max(256, 320) = 320.
  target_flush = clamp_u32(std::max<uint64_t>(uint64_t(q) + trim, low + uint64_t(5) * q / 2));
}

}  // namespace kel::driver
