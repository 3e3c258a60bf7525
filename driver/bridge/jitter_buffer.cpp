/*
 * Sorts numbered blocks into a circle of slots and feeds them to the ring in sequence order.
 * next_index_ always goes with next_sequence_, so a block d places ahead belongs d slots further
 * round. write() rules out late and far-off blocks, slides the window until the block fits, stores
 * it and releases what is due.
 */
#include "driver/bridge/jitter_buffer.h"

#include <algorithm>
#include <cstring>

namespace kel::driver {
namespace {

uint32_t clamp_depth(uint32_t depth) { return std::clamp<uint32_t>(depth, 1, JitterBuffer::kMaxDepth); }

uint32_t slot_size(uint32_t channels, uint32_t jitter_frames) {
  // The product is taken in 64 bits so that large arguments cannot wrap before the cap applies.
  const uint64_t samples = uint64_t(channels) * jitter_frames;
  return uint32_t(std::min<uint64_t>(samples, SampleRing::kCapacity));
}

}  // namespace

JitterBuffer::JitterBuffer(uint32_t channels, uint32_t jitter_frames, uint32_t depth)
    : slot_samples_(slot_size(channels, jitter_frames)),
      depth_(clamp_depth(depth)),
      resync_distance_(std::max<int64_t>(kResyncDistance, 2 * int64_t(depth_))),
      slots_(depth_),
      samples_(size_t(depth_) * slot_samples_, 0.0f) {}

int64_t JitterBuffer::distance(uint32_t sequence) const {
  // The difference wraps and the cast gives it a sign: sequence 1 with 4294967295 due is 2 ahead,
  // not a jump back.
  return int32_t(sequence - next_sequence_.load(std::memory_order_relaxed));
}

void JitterBuffer::write(uint32_t sequence, const float* samples, uint32_t count, SampleRing& ring) {
  blocks_in_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t n = samples == nullptr ? 0 : std::min(count, slot_samples_);

  if (!primed()) {
    set_next(sequence);
    primed_.store(true, std::memory_order_relaxed);
    have_candidate_ = false;
  }

  int64_t d = distance(sequence);
  if (d < 0 && d >= -resync_distance_) {
    have_candidate_ = false;  // late: its place was already played
    dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (d < 0 || d >= resync_distance_) {
    if (!confirm_discontinuity(sequence)) {
      dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Held blocks leave before the new sequence is set, or their slots would be read against the
    // wrong numbers.
    flush_held(ring);
    set_next(sequence);
    resyncs_.fetch_add(1, std::memory_order_relaxed);
    d = 0;
  } else {
    have_candidate_ = false;
  }

  // Set before the slide, so the silence for lost blocks already has this block's size.
  last_count_ = n;
  // Slide the window until the block fits: what it passes over is lost.
  while (d >= int64_t(depth_)) {
    // With depth 2 and 10 due, block 12 has d = 2: one step plays 10 or silence, and 12 goes one
    // slot after 11.
    advance(ring);
    --d;
  }

  const uint32_t index = (next_index_ + uint32_t(d)) % depth_;
  Slot& slot = slots_[index];
  if (n != 0) std::memcpy(slot_data(index), samples, n * sizeof(float));
  slot.valid = true;
  slot.sequence = sequence;
  slot.sample_count = n;

  release_in_order(ring);
}

bool JitterBuffer::confirm_discontinuity(uint32_t sequence) {
  if (have_candidate_) {
    const int64_t step = int32_t(sequence - candidate_);
    // A repeat of the candidate has step 0 and confirms nothing.
    if (step > 0 && step < resync_distance_) {
      have_candidate_ = false;
      return true;
    }
  }
  have_candidate_ = true;
  candidate_ = sequence;
  return false;
}

void JitterBuffer::flush_held(SampleRing& ring) {
  // A full turn of depth_ steps brings next_index_ back to where it began.
  for (uint32_t k = 0; k < depth_; ++k) {
    Slot& slot = slots_[next_index_];
    if (slot.valid) {
      blocks_out_.fetch_add(1, std::memory_order_relaxed);
      ring.write(slot_data(next_index_), slot.sample_count);
      slot.valid = false;
    }
    next_index_ = (next_index_ + 1) % depth_;
  }
}

void JitterBuffer::advance(SampleRing& ring) {
  Slot& slot = slots_[next_index_];
  const uint32_t next = next_sequence();
  blocks_out_.fetch_add(1, std::memory_order_relaxed);
  if (slot.valid && slot.sequence == next) {
    ring.write(slot_data(next_index_), slot.sample_count);
  } else {
    silence_blocks_.fetch_add(1, std::memory_order_relaxed);
    // An empty last block gives no size to copy, so a whole slot of silence is used.
    ring.write_silence(last_count_ != 0 ? last_count_ : slot_samples_);
  }
  slot.valid = false;
  next_index_ = (next_index_ + 1) % depth_;
  set_next(next + 1);
}

void JitterBuffer::release_in_order(SampleRing& ring) {
  for (;;) {
    const Slot& slot = slots_[next_index_];
    if (!slot.valid || slot.sequence != next_sequence()) return;
    advance(ring);
  }
}

void JitterBuffer::reset() {
  for (Slot& slot : slots_) slot.valid = false;
  next_index_ = 0;
  have_candidate_ = false;
  primed_.store(false, std::memory_order_relaxed);
  set_next(0);
}

}  // namespace kel::driver
