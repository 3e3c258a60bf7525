#include "driver/bridge/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/audio/vector_clones.h"

namespace kel::driver {

namespace {

constexpr double kUnityTolerance = 3e-6;
constexpr double kZeroPhase = 1e-6;

// A ratio that cannot drive the interpolation (not finite, or not positive) is taken as 1.
double usable_ratio(double ratio) {
  return (std::isfinite(ratio) && ratio > 0.0) ? ratio : 1.0;
}

typedef float Floats8 __attribute__((vector_size(32)));

// One output frame between cur and next at fraction f: (next - cur) * f + cur for each of nch
// channels, eight at a time and then one by one (the same arithmetic either way).
inline void interpolate_frame(const float* cur, const float* next, float f, size_t nch, float* __restrict out) {
  size_t j = 0;
  for (; j + 8 <= nch; j += 8) {
    Floats8 c, n;
    std::memcpy(&c, cur + j, sizeof c);
    std::memcpy(&n, next + j, sizeof n);
    const Floats8 o = (n - c) * f + c;
    std::memcpy(out + j, &o, sizeof o);
  }
  for (; j < nch; ++j) out[j] = (next[j] - cur[j]) * f + cur[j];
}

// Writes the output frames at the positions from *pos on, step apart, below stop and at most limit of
// them, to out (nch floats each), each interpolated between the input frames around it; prev is the
// frame before input frame 0. Leaves *pos at the first position not written; returns the count.
KEL_VECTOR_CLONES
uint32_t interpolate_frames(const float* input, uint32_t frames, const float* prev, size_t nch, double* pos_io,
                            double step, double stop, uint32_t limit, float* __restrict out) {
  uint32_t produced = 0;
  double pos = *pos_io;
  while (pos < stop && produced < limit) {
    const double whole = std::floor(pos);
    const int64_t d = int64_t(whole);
    const float f = float(pos - whole);
    const float* cur = d < 0 ? prev : input + size_t(d) * nch;
    if (d + 1 < int64_t(frames)) {
      interpolate_frame(cur, input + size_t(d + 1) * nch, f, nch, out);
    } else {
      const float* before = d >= 1 ? input + size_t(d - 1) * nch : prev;
      for (size_t j = 0; j < nch; ++j) {
        const float ahead = (cur[j] - before[j]) + cur[j];
        out[j] = (ahead - cur[j]) * f + cur[j];
      }
    }
    out += nch;
    ++produced;
    pos += step;
  }
  *pos_io = pos;
  return produced;
}

}  // namespace

DriftResampler::DriftResampler(uint32_t channels)
    : channels_(channels),
      output_(size_t(kCapacityFrames) * channels, 0.0f),
      last_frame_(channels, 0.0f) {}

void DriftResampler::reset() {
  phase_ = 0.0;
  out_frames_ = 0;
  std::fill(last_frame_.begin(), last_frame_.end(), 0.0f);
}

bool DriftResampler::decide_bypass(double ratio) {
  if (std::fabs(ratio - 1.0) >= kUnityTolerance) return false;
  if (phase_ < kZeroPhase) return true;
  if (phase_ >= kUnityTolerance) {
    phase_ = 0.0;
    return true;
  }
  return false;
}

void DriftResampler::keep_last_frame(const float* input, uint32_t frames) {
  std::memcpy(last_frame_.data(), input + size_t(frames - 1) * channels_, sizeof(float) * channels_);
}

const float* DriftResampler::pass_through(const float* input, uint32_t frames) {
  overflow_calls_.fetch_add(1, std::memory_order_relaxed);
  keep_last_frame(input, frames);
  phase_ = 0.0;
  out_frames_ = frames;
  return input;
}

const float* DriftResampler::process(const float* input, uint32_t frames, double ratio) {
  return process(input, frames, ratio, UINT32_MAX);
}

const float* DriftResampler::process(const float* input, uint32_t frames, double ratio,
                                     uint32_t max_out_frames) {
  return run(input, frames, ratio, max_out_frames, false);
}

const float* DriftResampler::process_delayed(const float* input, uint32_t frames, double ratio) {
  return run(input, frames, ratio, UINT32_MAX, true);
}

const float* DriftResampler::run(const float* input, uint32_t frames, double ratio, uint32_t max_out_frames,
                                 bool delayed) {
  out_frames_ = 0;
  if (frames == 0 || input == nullptr || channels_ == 0) return output_.data();
  ratio = usable_ratio(ratio);
  const size_t nch = channels_;

  if (decide_bypass(ratio)) {
    if (frames > kCapacityFrames && max_out_frames >= frames) return pass_through(input, frames);
    bypass_calls_.fetch_add(1, std::memory_order_relaxed);
    const uint32_t n = std::min({frames, max_out_frames, kCapacityFrames});
    std::memcpy(output_.data(), input, sizeof(float) * n * nch);
    out_frames_ = n;
    keep_last_frame(input, frames);
    return output_.data();
  }

  const double step = 1.0 / ratio;
  const uint32_t limit = std::min(max_out_frames, kCapacityFrames);
  const double end = double(frames);
  // Delayed: positions at or after the last input frame wait for the next block's first frame.
  const double stop = delayed ? end - 1.0 : end;
  double pos = phase_;
  const uint32_t produced =
      interpolate_frames(input, frames, last_frame_.data(), nch, &pos, step, stop, limit, output_.data());
  if (pos < stop && produced == kCapacityFrames && max_out_frames > kCapacityFrames) {
    return pass_through(input, frames);
  }
  interpolated_calls_.fetch_add(1, std::memory_order_relaxed);
  out_frames_ = produced;
  keep_last_frame(input, frames);
  phase_ = std::max(-1.0, pos - end);
  return output_.data();
}

uint32_t DriftResampler::input_frames_for(uint32_t out_frames, double ratio) const {
  if (out_frames == 0) return 0;
  ratio = usable_ratio(ratio);
  if (std::fabs(ratio - 1.0) < kUnityTolerance && (phase_ < kZeroPhase || phase_ >= kUnityTolerance)) {
    return out_frames;
  }
  const double step = 1.0 / ratio;
  double pos = phase_;
  for (uint32_t k = 1; k < out_frames; ++k) pos += step;
  const double need = std::floor(pos) + 1.0;
  if (need < 1.0) return 1;
  if (need >= 4294967295.0) return UINT32_MAX;
  return uint32_t(need);
}

}  // namespace kel::driver
