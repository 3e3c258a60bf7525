#include "common/audio/block_assembler.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kel::driver {

static_assert(std::endian::native == std::endian::little, "slice payloads are copied as little-endian f32");

BlockAssembler::BlockAssembler(size_t max_block_samples)
    : capacity_(max_block_samples),
      frame_major_(new float[max_block_samples ? max_block_samples : 1]()),
      channel_major_(new float[max_block_samples ? max_block_samples : 1]()),
      primary_(new float[max_block_samples ? max_block_samples : 1]()),
      secondary_(new float[max_block_samples ? max_block_samples : 1]()) {}

bool BlockAssembler::configure(const BlockGeometry& g) {
  if (g.total_channels == 0 || g.slice_channels == 0 || g.frames == 0) return false;
  const size_t slices = (size_t(g.total_channels) + g.slice_channels - 1) / g.slice_channels;
  if (slices > kMaxSlices) return false;
  const size_t samples = size_t(g.frames) * g.total_channels;
  if (samples > capacity_) return false;
  geometry_ = g;
  slices_per_block_ = uint16_t(slices);
  std::fill_n(frame_major_.get(), samples, 0.0f);
  std::fill_n(channel_major_.get(), samples, 0.0f);
  std::fill_n(primary_.get(), samples, 0.0f);
  std::fill_n(secondary_.get(), samples, 0.0f);
  sequence_ = 0;
  timestamp_ = 0;
  flags_ = 0;
  last_taken_sequence_ = 0;
  pending_ = false;
  pending_result_ = {};
  present_ = {};
  taken_mask_ = {};
  return true;
}

void BlockAssembler::clear_collection() {
  present_ = {};
  timestamp_ = 0;
  flags_ = 0;
  const size_t samples = block_samples();
  std::fill_n(frame_major_.get(), samples, 0.0f);
  std::fill_n(channel_major_.get(), samples, 0.0f);
}

void BlockAssembler::restart_at(uint32_t sequence) {
  sequence_ = sequence;
  pending_ = false;
  clear_collection();
}

unsigned BlockAssembler::present_count() const {
  unsigned n = 0;
  for (uint64_t w : present_) n += unsigned(std::popcount(w));
  return n;
}

bool BlockAssembler::taken_slice_present(size_t slice) const {
  if (slice >= kMaxSlices) return false;
  return (taken_mask_[slice / 64] >> (slice % 64)) & 1u;
}

BlockPushResult BlockAssembler::push_slice(uint32_t sequence, uint16_t first_channel, uint16_t channels,
                                           uint16_t total_channels, uint16_t frames, uint8_t flags,
                                           const float* samples, uint64_t timestamp) {
  return push_bytes(sequence, first_channel, channels, total_channels, frames, flags,
                    reinterpret_cast<const unsigned char*>(samples), timestamp);
}

BlockPushResult BlockAssembler::push_slice(const AudioSlice& s) {
  const uint16_t total = s.total_channels ? s.total_channels : s.channels;
  const size_t need = size_t(s.channels) * s.frames * sizeof(float);
  if (s.payload == nullptr || s.payload_bytes < need) {
    BlockPushResult r;
    r.sequence = s.sequence;
    return r;
  }
  return push_bytes(s.sequence, s.first_channel, s.channels, total, s.frames, s.flags,
                    static_cast<const unsigned char*>(s.payload), s.timestamp_ns);
}

BlockPushResult BlockAssembler::push_bytes(uint32_t sequence, uint16_t first_channel, uint16_t channels,
                                           uint16_t total_channels, uint16_t frames, uint8_t flags,
                                           const unsigned char* samples, uint64_t timestamp) {
  BlockPushResult stored;
  stored.sequence = sequence;
  if (frames == 0 || total_channels == 0 || channels == 0 || samples == nullptr) return stored;

  const BlockGeometry& g = geometry_;
  const bool fits = g.total_channels != 0 && g.slice_channels != 0 && g.frames != 0 && frames == g.frames &&
                    total_channels == g.total_channels && first_channel < total_channels &&
                    unsigned(first_channel) + channels <= g.total_channels &&
                    channels == std::min<unsigned>(total_channels - first_channel, g.slice_channels) &&
                    first_channel % g.slice_channels == 0;
  if (!fits) {
    BlockPushResult r;
    r.kind = BlockPushKind::GeometryMismatch;
    r.sequence = sequence;
    return r;
  }

  bool flushed = false;
  BlockPushResult flush;
  const bool empty = present_count() == 0;
  bool compare = true;
  if (sequence_ != 0 && sequence < sequence_) {
    if (sequence_ - sequence <= kLateWindow) return stored;
    restart_at(sequence);
    compare = false;
  } else if (sequence_ == 0 && empty && last_taken_sequence_ == 0) {
    sequence_ = sequence;
    compare = false;
  }
  if (compare && sequence > sequence_) {
    if (empty) {
      restart_at(sequence);
    } else {
      const unsigned have = present_count();
      flush.kind = BlockPushKind::IncompleteFlushed;
      flush.sequence = sequence_;
      flush.missing_slices = uint16_t(slices_per_block_ > have ? slices_per_block_ - have : 0);
      take_block(primary_.get(), taken_mask_);
      flush.samples = primary_.get();
      flush.sample_count = block_samples();
      last_taken_sequence_ = sequence_;
      flushed = true;
      restart_at(sequence);
    }
  }

  store_slice(first_channel, channels, flags, samples, timestamp);

  const bool complete = slices_per_block_ != 0 && present_count() >= slices_per_block_;
  if (flushed && complete) {
    take_block(secondary_.get(), taken_mask_);
    pending_result_ = {BlockPushKind::Complete, sequence, 0, secondary_.get(), block_samples()};
    pending_ = true;
    finish_block(sequence);
    return flush;
  }
  if (flushed) return flush;
  if (complete) {
    take_block(primary_.get(), taken_mask_);
    finish_block(sequence);
    return {BlockPushKind::Complete, sequence, 0, primary_.get(), block_samples()};
  }
  return stored;
}

void BlockAssembler::finish_block(uint32_t sequence) {
  last_taken_sequence_ = sequence;
  sequence_ = sequence + 1;
  clear_collection();
}

void BlockAssembler::store_slice(uint16_t first_channel, uint16_t channels, uint8_t flags,
                                 const unsigned char* samples, uint64_t timestamp) {
  const size_t index = first_channel / geometry_.slice_channels;
  if (index >= kMaxSlices) return;
  if (timestamp != 0) timestamp_ = timestamp;
  flags_ |= flags;
  const size_t frames = geometry_.frames;
  const size_t total = geometry_.total_channels;
  const size_t row_bytes = size_t(channels) * sizeof(float);
  if (flags & kFlagFrameMajor) {
    for (size_t f = 0; f < frames; ++f)
      std::memcpy(frame_major_.get() + f * total + first_channel, samples + f * row_bytes, row_bytes);
  } else {
    // The channels of one slice are adjacent runs of frames samples in both the datagram and the buffer.
    std::memcpy(channel_major_.get() + size_t(first_channel) * frames, samples, row_bytes * frames);
  }
  present_[index / 64] |= uint64_t(1) << (index % 64);
}

void BlockAssembler::take_block(float* out, std::array<uint64_t, 4>& taken_mask) const {
  taken_mask = present_;
  if (slices_per_block_ == 0) return;
  const size_t frames = geometry_.frames;
  const size_t total = geometry_.total_channels;
  const size_t slice = geometry_.slice_channels;
  const bool frame_major = flags_ & kFlagFrameMajor;
  const size_t slices = std::min<size_t>(slices_per_block_, kMaxSlices);
  for (size_t i = 0; i < slices; ++i) {
    const size_t col0 = i * slice;
    const size_t width = std::min(slice, total - col0);
    const bool present = (present_[i / 64] >> (i % 64)) & 1u;
    for (size_t f = 0; f < frames; ++f) {
      float* dst = out + f * total + col0;
      if (!present) {
        std::fill_n(dst, width, 0.0f);
      } else if (frame_major) {
        std::memcpy(dst, frame_major_.get() + f * total + col0, width * sizeof(float));
      } else {
        for (size_t c = 0; c < width; ++c) dst[c] = channel_major_[(col0 + c) * frames + f];
      }
    }
  }
}

bool BlockAssembler::take_pending(BlockPushResult& out) {
  if (!pending_) return false;
  out = pending_result_;
  pending_ = false;
  return true;
}

}  // namespace kel::driver
