/*
 * Keeps looped-back playback in a ring of frames addressed by absolute frame position. write
 * places blocks one after another from head_ and moves the head only when it strays too far from
 * arrival time plus delay. read finds the slot for a position and trusts it only if its stamp
 * names that same position.
 */
#include "tools/kel-box-emu/loopback_delay.h"

#include <algorithm>
#include <cstring>

namespace kel::boxemu {
namespace {

constexpr uint64_t kMinTolerance = 512;

size_t capacity_for(uint64_t max_delay) {
  // For a maximum delay of 48000 this needs 48000 + 4 * 24000 + 8192 = 152192 frames, rounded up
  // to 262144. The power of two lets a mask pick the slot.
  const uint64_t need = max_delay + 4 * std::max<uint64_t>(max_delay / 2, kMinTolerance) + 8192;
  size_t c = 1;
  while (c < need) c <<= 1;
  return c;
}

}  // namespace

LoopbackDelay::LoopbackDelay(uint16_t channels, uint64_t max_delay_frames)
    : channels_(channels),
      max_delay_(max_delay_frames),
      capacity_(capacity_for(max_delay_frames)),
      samples_(capacity_ * std::max<size_t>(channels, 1), 0.0f),
      stamps_(capacity_, 0) {}

uint64_t LoopbackDelay::tolerance_frames() const { return std::max<uint64_t>(delay_ / 2, kMinTolerance); }

void LoopbackDelay::set_delay_frames(uint64_t delay_frames) {
  delay_ = std::min(delay_frames, max_delay_);
  reset();
}

void LoopbackDelay::reset() {
  have_head_ = false;
  head_ = 0;
  // Clearing the stamps is enough, since read refuses a slot without a matching one; the old
  // samples can stay.
  std::fill(stamps_.begin(), stamps_.end(), 0);
}

void LoopbackDelay::write(uint64_t now_frame, const float* block, uint16_t frames, uint16_t src_channels) {
  if (block == nullptr || frames == 0 || src_channels == 0 || channels_ == 0) return;
  const uint64_t target = now_frame + delay_;
  const uint64_t tolerance = tolerance_frames();
  // Limiting the step back to the delay keeps this from falling below now_frame: with a delay of
  // 100 and a tolerance of 512, low is now_frame itself.
  const uint64_t low = target - std::min(tolerance, delay_);
  if (!have_head_ || head_ < low || head_ > target + tolerance) {
    if (have_head_) ++resyncs_;
    head_ = target;
    have_head_ = true;
  }
  const uint16_t keep = std::min(src_channels, channels_);
  for (uint16_t f = 0; f < frames; ++f) {
    const uint64_t position = head_ + f;
    const size_t slot = size_t(position & (capacity_ - 1));
    float* dst = &samples_[slot * channels_];
    std::memcpy(dst, block + size_t(f) * src_channels, keep * sizeof(float));
    std::fill(dst + keep, dst + channels_, 0.0f);
    // The added 1 lets frame 0 be told apart from an empty slot.
    stamps_[slot] = position + 1;
  }
  head_ += frames;
  frames_written_ += frames;
}

bool LoopbackDelay::read(uint64_t frame, float* out, uint16_t out_channels) const {
  const size_t slot = size_t(frame & (capacity_ - 1));
  if (stamps_[slot] != frame + 1 || out == nullptr) return false;
  std::memcpy(out, &samples_[slot * channels_], std::min(out_channels, channels_) * sizeof(float));
  return true;
}

}  // namespace kel::boxemu
