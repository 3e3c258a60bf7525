#pragma once
#include <atomic>
#include <cstdint>

#include "driver/stagebox/margin_pair.h"

namespace kel::driver {

// The input playout's tuning inputs: written by the transport, the receive path and the device's IO
// start, read by the IO thread at every read. Each value is an atomic word, so a read sees either the
// old or the new value, never a torn one; a margin pair is published as one word.
class PlayoutTuning {
 public:
  static constexpr uint32_t kDefaultGrowthHalfQuanta = 1;
  static constexpr uint32_t kDefaultGrowOnlyBelowMs = 4;
  static constexpr uint32_t kDefaultTrimHeadroomFrames = 32;
  static constexpr double kDefaultIntegralPpbPerFrameSec = 25.0;
  static constexpr double kDefaultMaxIntegralPpb = 15000.0;
  static constexpr uint8_t kBoxPair = 0;
  static constexpr uint8_t kFilePair = 1;

  PlayoutTuning() = default;
  PlayoutTuning(const PlayoutTuning&) = delete;
  PlayoutTuning& operator=(const PlayoutTuning&) = delete;

  // Margin override in half quanta (0 = the latency mode's pair decides).
  void set_fw_margin_half_quanta(uint32_t v) { fw_margin_half_quanta_.store(v, std::memory_order_relaxed); }
  uint32_t fw_margin_half_quanta() const { return fw_margin_half_quanta_.load(std::memory_order_relaxed); }

  // Margin growth step per underrun episode, in half quanta.
  void set_growth_half_quanta(uint32_t v) { growth_half_quanta_.store(v, std::memory_order_relaxed); }
  uint32_t growth_half_quanta() const { return growth_half_quanta_.load(std::memory_order_relaxed); }

  // Margin growth is deferred to the episode's end and kept only for episodes shorter than this (0 = grow at once).
  void set_grow_only_below_ms(uint32_t v) { grow_only_below_ms_.store(v, std::memory_order_relaxed); }
  uint32_t grow_only_below_ms() const { return grow_only_below_ms_.load(std::memory_order_relaxed); }

  void set_trim_headroom_frames(uint32_t v) { trim_headroom_frames_.store(v, std::memory_order_relaxed); }
  uint32_t trim_headroom_frames() const { return trim_headroom_frames_.load(std::memory_order_relaxed); }

  // Integral gain of the ring-level servo, ppb per frame-second.
  void set_ring_integral_ppb_per_frame_sec(double v) { integral_gain_.store(v, std::memory_order_relaxed); }
  double ring_integral_ppb_per_frame_sec() const { return integral_gain_.load(std::memory_order_relaxed); }

  // Limit of the servo's integral term, ppb.
  void set_ring_max_integral_ppb(double v) { max_integral_.store(v, std::memory_order_relaxed); }
  double ring_max_integral_ppb() const { return max_integral_.load(std::memory_order_relaxed); }

  // The stream's sample rate (0 = unknown).
  void set_sample_rate(uint32_t v) { sample_rate_.store(v, std::memory_order_relaxed); }
  uint32_t sample_rate() const { return sample_rate_.load(std::memory_order_relaxed); }

  // The pair the box's status asks for.
  void set_box_margin_pair(MarginPair p) { pairs_[kBoxPair].store(p.packed(), std::memory_order_relaxed); }
  // The tuning file's latency mode: its pair is stored and selected.
  void set_file_latency_mode(bool low) {
    pairs_[kFilePair].store(MarginPair::for_mode(low).packed(), std::memory_order_relaxed);
    pair_index_.store(kFilePair, std::memory_order_relaxed);
  }
  // The tuning file gave no latency mode: the box pair is selected again (the file pair is kept).
  void clear_file_latency_mode() { pair_index_.store(kBoxPair, std::memory_order_relaxed); }
  // True while the tuning file's pair is selected.
  bool file_mode() const { return pair_index_.load(std::memory_order_relaxed) == kFilePair; }
  MarginPair margin_pair(uint8_t index) const {
    return MarginPair::unpack(pairs_[index & 1].load(std::memory_order_relaxed));
  }
  uint8_t margin_pair_index() const { return pair_index_.load(std::memory_order_relaxed); }
  // The pair in force.
  MarginPair selected_pair() const { return margin_pair(margin_pair_index()); }

  // A byte of the box's status datagram; a change only forces the targets to be recomputed.
  void set_box_playout_byte(uint8_t v) { box_playout_byte_.store(v, std::memory_order_relaxed); }
  uint8_t box_playout_byte() const { return box_playout_byte_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> fw_margin_half_quanta_{0};
  std::atomic<uint32_t> growth_half_quanta_{kDefaultGrowthHalfQuanta};
  std::atomic<uint32_t> grow_only_below_ms_{kDefaultGrowOnlyBelowMs};
  std::atomic<uint32_t> trim_headroom_frames_{kDefaultTrimHeadroomFrames};
  std::atomic<double> integral_gain_{kDefaultIntegralPpbPerFrameSec};
  std::atomic<double> max_integral_{kDefaultMaxIntegralPpb};
  std::atomic<uint32_t> sample_rate_{0};
  std::atomic<uint64_t> pairs_[2] = {MarginPair{3, 6}.packed(), MarginPair{3, 6}.packed()};
  std::atomic<uint8_t> pair_index_{kBoxPair};
  std::atomic<uint8_t> box_playout_byte_{0};
};

}  // namespace kel::driver
