#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace kel::driver {

// Linear-interpolation resampler that corrects slow clock drift on one direction of the bridge.
// It keeps the position of the next output frame (the phase, in input frames counted from the
// first frame of the next input block) across calls, so a stream cut into blocks of any size comes
// out as one continuous resampled stream: over any number of calls the output frame count equals
// the input frame count times the ratio within one frame.
//
// The phase lies in [-1, step): a negative phase (left by a call capped with max_out_frames or by
// process_delayed) means the next output frame falls between the last frame of the previous block
// and the first frame of the next one, and is interpolated between those two.
//
// Everything is allocated by the constructor; process() and reset() never allocate, lock or log
// and run on one thread. The counters may be read from any thread.
class DriftResampler {
 public:
  // Output capacity of one call, in frames.
  static constexpr uint32_t kCapacityFrames = 2154;

  // Allocates the output (kCapacityFrames x channels floats) and the last frame (channels floats).
  explicit DriftResampler(uint32_t channels);
  DriftResampler(const DriftResampler&) = delete;
  DriftResampler& operator=(const DriftResampler&) = delete;

  // Resamples frames interleaved input frames at ratio (output frames per input frame) and returns
  // the output, out_frames() frames long. A ratio within 3e-6 of 1 passes the input through. A
  // call whose output would not fit kCapacityFrames returns the input itself unresampled
  // (out_frames() == frames) and starts the phase again at 0, so no frame is ever dropped.
  const float* process(const float* input, uint32_t frames, double ratio);
  // The same, but stops after max_out_frames output frames and carries the position of the next
  // one into the next call. Pass the count from input_frames_for() to get exactly that many frames;
  // input beyond the frame before that position is skipped (the phase never goes below -1).
  const float* process(const float* input, uint32_t frames, double ratio, uint32_t max_out_frames);
  // The same as process() one input frame late: output positions at or after the block's last
  // frame are carried into the next call (a phase in [-1, 0)) and interpolated there between that
  // frame and the next block's first, never extrapolated. Over any number of calls the output
  // frame count equals (input frames - 1) times the ratio within one frame.
  const float* process_delayed(const float* input, uint32_t frames, double ratio);
  // Input frames the next process() call at ratio needs to produce exactly out_frames frames
  // (when the ratio is above 1 a call may produce one frame more; cap it with max_out_frames).
  uint32_t input_frames_for(uint32_t out_frames, double ratio) const;

  // Frames produced by the last call.
  uint32_t out_frames() const { return out_frames_; }
  // Phase 0, no output, last frame zero.
  void reset();

  uint32_t channels() const { return channels_; }
  uint64_t bypass_calls() const { return bypass_calls_.load(std::memory_order_relaxed); }
  uint64_t interpolated_calls() const { return interpolated_calls_.load(std::memory_order_relaxed); }
  // Calls too large for the output that were passed through unresampled.
  uint64_t overflow_calls() const { return overflow_calls_.load(std::memory_order_relaxed); }
  double phase() const { return phase_; }

 private:
  // The common body of the process calls; delayed stops before the block's last frame.
  const float* run(const float* input, uint32_t frames, double ratio, uint32_t max_out_frames, bool delayed);
  // True when the call at ratio passes its input through (may move a small phase to 0).
  bool decide_bypass(double ratio);
  const float* pass_through(const float* input, uint32_t frames);
  void keep_last_frame(const float* input, uint32_t frames);

  const uint32_t channels_;
  std::vector<float> output_;      // kCapacityFrames x channels
  std::vector<float> last_frame_;  // channels
  double phase_ = 0.0;
  uint32_t out_frames_ = 0;
  std::atomic<uint64_t> bypass_calls_{0};
  std::atomic<uint64_t> interpolated_calls_{0};
  std::atomic<uint64_t> overflow_calls_{0};
};

}  // namespace kel::driver
