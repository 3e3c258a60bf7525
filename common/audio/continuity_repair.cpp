/*
 * Hides gaps in interleaved float audio by editing the window in place. repair picks one path per
 * window: a lost or short one is filled with a curve that decays from the last samples, the next
 * good one is faded in, and a mute or crossfade runs only when no fade-in is owed. Two things link
 * one call to the next: the last two samples of each tracked channel, from which a decay starts,
 * and a pending bit per channel, set when it was silenced and cleared by its fade-in. Windows must
 * therefore be passed in stream order.
 */
#include "common/audio/continuity_repair.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kel {

namespace {

float raised_cosine(uint32_t i, uint32_t n) { return (1.0f - std::cos(float(i) * ContinuityRepair::kPi / float(n))) / 2.0f; }

// Copies n floats (n at most kMaxChannels) in fixed-size pieces, the last piece of each size
// overlapping the one before it. A copy of a size known only at run time becomes a string move,
// whose start-up costs more than the whole copy of one frame of a stream.
void copy_frame(float* dst, const float* src, size_t n) {
  // With n = 20 the loop copies floats 0 to 15 and the last piece 4 to 19; the floats written
  // twice get the same values.
  constexpr size_t kPiece = 16;
  if (n >= kPiece) {
    for (size_t k = 0; k + kPiece <= n; k += kPiece) std::memcpy(dst + k, src + k, kPiece * sizeof(float));
    std::memcpy(dst + n - kPiece, src + n - kPiece, kPiece * sizeof(float));
  } else if (n >= 4) {
    for (size_t k = 0; k + 4 <= n; k += 4) std::memcpy(dst + k, src + k, 4 * sizeof(float));
    std::memcpy(dst + n - 4, src + n - 4, 4 * sizeof(float));
  } else {
    for (size_t k = 0; k < n; ++k) dst[k] = src[k];
  }
}

}  // namespace

void ContinuityRepair::reset() {
  std::fill(std::begin(last_), std::end(last_), 0.0f);
  std::fill(std::begin(prev_), std::end(prev_), 0.0f);
  history_channels_ = 0;
  has_last_ = false;
  has_prev_ = false;
  pending_.reset();
}

void ContinuityRepair::record_last_samples(const float* samples, uint32_t frames, uint16_t channels) {
  if (samples == nullptr || frames == 0 || channels == 0) return;
  const uint16_t m = std::min(channels, kMaxChannels);
  const float* newest = samples + size_t(frames - 1) * channels;
  if (frames >= 2) {
    // The last two frames are adjacent: one copy each, whatever the channel count.
    copy_frame(prev_, newest - channels, m);
    copy_frame(last_, newest, m);
    has_prev_ = true;
  } else if (has_last_) {
    for (uint16_t k = 0; k < m; ++k) {
      // A channel the history does not cover has no earlier sample, so its newest one stands in
      // and a later decay starts with zero slope.
      if (k < history_channels_) {
        prev_[k] = last_[k];
        has_prev_ = true;
      } else {
        prev_[k] = newest[k];
      }
      last_[k] = newest[k];
    }
  } else {
    for (uint16_t k = 0; k < m; ++k) prev_[k] = last_[k] = newest[k];
  }
  history_channels_ = m;
  has_last_ = true;
}

void ContinuityRepair::record_last_samples(std::span<const float> samples, uint16_t channels) {
  if (channels == 0) return;
  const size_t frames = std::min<size_t>(samples.size() / channels, UINT32_MAX);
  record_last_samples(samples.data(), uint32_t(frames), channels);
}

// Follows a cubic Hermite curve from v, starting with the clamped slope v - o, down to zero with
// zero slope. t reaches 1 at i = n - 1, so the last sample is 0; with v = o = 0.5, n = 4 and i =
// 1, t is 0.5 and the result is 0.25.
float ContinuityRepair::decay_sample(float v, float o, uint32_t i, uint32_t n) {
  // A non-finite history has no shape worth continuing.
  if (!std::isfinite(v)) return 0.0f;
  if (!std::isfinite(o)) o = v;
  const float t = float(i + 1) / float(n);
  const float h00 = 2.0f * t * t * t - 3.0f * t * t + 1.0f;
  const float h10 = t * t * t - 2.0f * t * t + t;
  const float slope = std::clamp(v - o, -kSlopeLimit, kSlopeLimit) * float(n);
  const float x = v * h00 + slope * h10;
  // The curve may overshoot; it never goes beyond full scale or the last good sample's magnitude.
  const float limit = std::max(1.0f, std::fabs(v));
  return std::clamp(x, -limit, limit);
}

ContinuityAction ContinuityRepair::apply_concealment(const ContinuityWindow& w) {
  if (empty(w)) return ContinuityAction::None;
  const size_t c = w.channels;
  const uint32_t n = std::min(w.frames, kCurveFrames);
  if (has_last_ && history_channels_ != 0) {
    const size_t m = std::min<size_t>(c, kMaxChannels);
    for (uint32_t i = 0; i < n; ++i) {
      float* frame = w.samples + size_t(i) * c;
      for (size_t k = 0; k < m; ++k) {
        float v = 0.0f, o = 0.0f;
        if (k < history_channels_) {
          v = last_[k];
          o = has_prev_ ? prev_[k] : v;
        }
        frame[k] = decay_sample(v, o, i, n);
      }
      std::fill(frame + m, frame + c, 0.0f);
    }
    if (w.frames > n) std::fill_n(w.samples + size_t(n) * c, size_t(w.frames - n) * c, 0.0f);
    // The curve has ended at zero, so the old samples must not be used again: a second lost window
    // in a row takes the other branch and is silent.
    has_last_ = false;
    has_prev_ = false;
    std::fill(std::begin(last_), std::end(last_), 0.0f);
    std::fill(std::begin(prev_), std::end(prev_), 0.0f);
  } else {
    std::fill_n(w.samples, size_t(w.frames) * c, 0.0f);
  }
  pending_.set();
  return ContinuityAction::Conceal;
}

ContinuityAction ContinuityRepair::apply_partial(const ContinuityWindow& w, const ChannelSet& missing) {
  if (empty(w)) return ContinuityAction::None;
  const size_t c = w.channels;
  const uint32_t frames = w.frames;
  const uint32_t n = std::min(frames, kCurveFrames);
  const uint16_t m = uint16_t(std::min<size_t>(c, kMaxChannels));
  for (uint16_t k = 0; k < m; ++k) {
    if (missing.test(k)) {
      if (has_last_ && k < history_channels_) {
        const float v = last_[k];
        const float o = has_prev_ ? prev_[k] : v;
        for (uint32_t i = 0; i < frames; ++i) w.samples[size_t(i) * c + k] = i < n ? decay_sample(v, o, i, n) : 0.0f;
      } else {
        for (uint32_t i = 0; i < frames; ++i) w.samples[size_t(i) * c + k] = 0.0f;
      }
      // Zeroed samples make a channel that stays missing decay from zero, which is silence, while
      // has_last_ stays set for the other channels.
      last_[k] = prev_[k] = 0.0f;
      pending_.set(k);
      continue;
    }
    if (pending_.test(k)) {
      for (uint32_t i = 0; i < n; ++i) w.samples[size_t(i) * c + k] *= raised_cosine(i + 1, n);
      pending_.reset(k);
    }
    // History is taken after the fade, so it matches the samples left in the window. For a single
    // frame prev_ takes the old last_ and must be set before last_ is overwritten.
    prev_[k] = frames >= 2 ? w.samples[size_t(frames - 2) * c + k] : last_[k];
    last_[k] = w.samples[size_t(frames - 1) * c + k];
  }
  history_channels_ = m;
  has_last_ = true;
  if (frames != 1) has_prev_ = true;
  return ContinuityAction::Conceal;
}

ContinuityAction ContinuityRepair::apply_pending_recovery(const ContinuityWindow& w) {
  if (empty(w)) return ContinuityAction::None;
  const size_t c = w.channels;
  const uint32_t n = std::min(w.frames, kCurveFrames);
  const size_t m = std::min<size_t>(c, kMaxChannels);
  for (uint32_t i = 1; i <= n; ++i) {
    const float g = raised_cosine(i, n);
    float* frame = w.samples + size_t(i - 1) * c;
    for (size_t k = 0; k < m; ++k)
      if (pending_.test(k)) frame[k] *= g;
    for (size_t k = m; k < c; ++k) frame[k] *= g;
  }
  pending_.reset();
  // Only frames that really arrived enter the history, already faded.
  const uint32_t remembered = std::min(w.frames, w.available);
  if (remembered != 0) record_last_samples(w.samples, remembered, w.channels);
  return ContinuityAction::Recover;
}

ContinuityAction ContinuityRepair::apply_recovery(const ContinuityWindow& w) {
  if (empty(w)) return ContinuityAction::None;
  pending_.set();
  return apply_pending_recovery(w);
}

// The blend uses up one frame more than it leaves, so one must be available past the window; the
// 64-bit sum cannot wrap.
bool ContinuityRepair::can_crossfade(const ContinuityWindow& w) const {
  return w.samples != nullptr && w.channels >= 1 && w.channels <= kMaxChannels && w.frames >= 8 &&
         uint64_t(w.available) >= uint64_t(w.frames) + 1;
}

// Shortens the stream by one frame by sliding from each frame to its successor. With 48 frames,
// len is 32 and b is 8: frames 8 to 39 are blended with increasing weight on the next frame, and
// frames 40 to 47 take the samples of 41 to 48.
ContinuityAction ContinuityRepair::apply_crossfade(const ContinuityWindow& w) {
  if (!can_crossfade(w)) return ContinuityAction::None;
  const uint32_t a = w.frames;
  const size_t c = w.channels;
  const uint32_t len = a >= 40 ? 32 : (a >= 16 ? (3 * a) / 4 : 4);
  const uint32_t b = (a - len) / 2;
  for (uint32_t j = 1; j <= len; ++j) {
    const float wj = raised_cosine(j, len + 1);
    float* dst = w.samples + size_t(b + j - 1) * c;
    const float* next = dst + c;
    for (size_t k = 0; k < c; ++k) dst[k] = dst[k] * (1.0f - wj) + next[k] * wj;
  }
  if (a > b + len) {
    float* tail = w.samples + size_t(b + len) * c;
    std::memmove(tail, tail + c, size_t(a - b - len) * c * sizeof(float));
  }
  const float* newest = w.samples + size_t(a - 1) * c;
  const float* before = newest - c;
  for (size_t k = 0; k < c; ++k) {
    prev_[k] = before[k];
    last_[k] = newest[k];
  }
  history_channels_ = uint16_t(c);
  has_last_ = true;
  has_prev_ = true;
  return ContinuityAction::Crossfade;
}

ContinuityAction ContinuityRepair::repair(const ContinuityWindow& w, bool lost, ContinuityAction action) {
  if (empty(w)) return ContinuityAction::None;
  // The order decides: loss comes first, and a fade-in that is owed goes before a mute or
  // crossfade request, which is then not carried out for this window.
  if (lost || w.available < w.frames) return apply_concealment(w);
  if (pending_.any()) return apply_pending_recovery(w);
  if (action == ContinuityAction::Mute) {
    std::fill_n(w.samples, size_t(w.frames) * w.channels, 0.0f);
    // The window after a mute must fade in, and with has_last_ cleared a loss right after it gives
    // silence, not a decay from samples before the mute.
    pending_.set();
    has_last_ = false;
    std::fill(std::begin(last_), std::end(last_), 0.0f);
    return ContinuityAction::Mute;
  }
  if (action == ContinuityAction::Crossfade && can_crossfade(w)) return apply_crossfade(w);
  record_last_samples(w.samples, w.frames, w.channels);
  return ContinuityAction::None;
}

}  // namespace kel
