#pragma once
#include <bitset>
#include <cstdint>
#include <span>

namespace kel {

// The kind of work a caller asks repair() for and the kind an operation reports.
enum class ContinuityAction : uint8_t {
  None = 0,  // keep history only
  Crossfade = 1,
  Mute = 2,
  Conceal = 3,
  Recover = 4,
};

// Interleaved f32 frames an operation works on, modified in place: the buffer holds at least
// max(frames, available) frames of channels samples.
struct ContinuityWindow {
  float* samples = nullptr;
  uint32_t available = 0;  // frames present in the buffer
  uint32_t frames = 0;     // frames to produce
  uint16_t channels = 0;
};

// Makes holes and jumps in a stream of interleaved frames inaudible: a lost stretch continues the
// last samples along a short cubic that decays to silence, channels returning after a concealment fade
// in along a raised cosine, and a dropped frame is hidden in a raised-cosine crossfade. Remembers the
// last two frames of at most 80 channels. Fixed-size state, no allocation; not thread-safe.
class ContinuityRepair {
 public:
  static constexpr uint16_t kMaxChannels = 80;
  static constexpr uint32_t kCurveFrames = 32;
  static constexpr float kSlopeLimit = 0.3f;
  static constexpr float kPi = 3.1415927f;
  using ChannelSet = std::bitset<kMaxChannels>;

  ContinuityRepair() { reset(); }

  // Forgets all history and pending fades.
  void reset();

  // Remembers the last two frames of a block of interleaved frames; does nothing for an empty block.
  void record_last_samples(const float* samples, uint32_t frames, uint16_t channels);
  // The same over a span holding whole frames of channels samples.
  void record_last_samples(std::span<const float> samples, uint16_t channels);

  // Entry for a lost (lost true) or whole block; returns the work done (None when only history was kept).
  ContinuityAction repair(const ContinuityWindow& w, bool lost, ContinuityAction action);

  // Fills the window with a decay from the last frames (silence without history); returns Conceal,
  // or None for an empty window.
  ContinuityAction apply_concealment(const ContinuityWindow& w);

  // Conceals the channels in missing and fades in returning channels; returns Conceal, or None for an
  // empty window.
  ContinuityAction apply_partial(const ContinuityWindow& w, const ChannelSet& missing);

  // Fades in the channels pending recovery over the first frames; returns Recover, or None for an
  // empty window.
  ContinuityAction apply_pending_recovery(const ContinuityWindow& w);

  // Fades the whole window in; returns Recover, or None for an empty window.
  ContinuityAction apply_recovery(const ContinuityWindow& w);

  // Removes one frame from a window of frames + 1 frames with a crossfade in its middle; returns
  // Crossfade, or None (nothing changed) when the window does not allow it.
  ContinuityAction apply_crossfade(const ContinuityWindow& w);

  // True when the window allows a crossfade.
  bool can_crossfade(const ContinuityWindow& w) const;

  const ChannelSet& pending() const { return pending_; }
  bool has_pending() const { return pending_.any(); }
  bool has_last() const { return has_last_; }
  bool has_prev() const { return has_prev_; }
  uint16_t history_channels() const { return history_channels_; }
  float last(uint16_t channel) const { return channel < kMaxChannels ? last_[channel] : 0.0f; }
  float prev(uint16_t channel) const { return channel < kMaxChannels ? prev_[channel] : 0.0f; }

 private:
  static bool empty(const ContinuityWindow& w) { return w.samples == nullptr || w.channels == 0 || w.frames == 0; }
  // Sample i (0-based, i < n) of the decay that continues last value v with previous value o.
  static float decay_sample(float v, float o, uint32_t i, uint32_t n);

  float last_[kMaxChannels];
  float prev_[kMaxChannels];
  uint16_t history_channels_;
  bool has_last_;
  bool has_prev_;
  ChannelSet pending_;
};

}  // namespace kel
