/*
 * Sorts each datagram by how far its sequence lies from the block being collected. The same
 * sequence adds a slice, a slightly older one is only counted as late, and another one closes the
 * block and opens the next. A block is judged full or partial at that close, so the block still
 * open is in neither count.
 */
#include "tools/kel-mixer-emu/inbound_stream.h"

#include "common/wire/audio_packetizer.h"

namespace kel::mixeremu {

void InboundStream::close_block() {
  if (!started_) return;
  // Rounds up, so 20 channels at a width of 8 need (20 + 7) / 8 = 3 slices. A width of zero counts
  // as one slice and avoids dividing by zero.
  const uint32_t expected = width_ == 0 ? 1 : (uint32_t(total_channels_) + width_ - 1) / width_;
  if (slices_seen_ >= expected) {
    ++counts_.full_blocks;
  } else {
    ++counts_.partial_blocks;
  }
}

void InboundStream::open_block(uint32_t sequence, const kel::driver::AudioDatagram& d) {
  started_ = true;
  sequence_ = sequence;
  total_channels_ = d.total_channels;
  frames_ = d.header.frames;
  mtu_ = d.header.sender_mtu;
  sample_rate_ = d.header.sample_rate;
  width_ = kel::driver::channels_per_datagram(mtu_, frames_);
  slices_seen_ = 0;
  seen_.fill(0);
  ++counts_.blocks;
}

void InboundStream::add(const kel::driver::AudioDatagram& d) {
  ++counts_.datagrams;
  if (d.header.timestamp_ns != 0) ++counts_.timestamped;
  const uint32_t sequence = d.header.sequence;
  if (!started_) {
    open_block(sequence, d);
  } else if (sequence != sequence_) {
    // Unsigned subtraction keeps the distance right across the wrap: from 0xFFFFFFFF to 1, ahead
    // is 2, which counts one missed block.
    const uint32_t ahead = sequence - sequence_;
    const uint32_t behind = sequence_ - sequence;
    if (behind < kResyncDistance) {
      ++counts_.late_datagrams;
      return;
    }
    close_block();
    if (ahead >= kResyncDistance) {
      ++counts_.resyncs;
    } else if (ahead >= 2) {
      counts_.missed_blocks += ahead - 1;
    }
    open_block(sequence, d);
  }
  const uint32_t slice = width_ == 0 ? 0 : d.header.first_channel / width_;
  if (slice < 256) {
    const uint64_t bit = uint64_t{1} << (slice % 64);
    if (seen_[slice / 64] & bit) {
      ++counts_.duplicate_slices;
      return;
    }
    seen_[slice / 64] |= bit;
  }
  ++slices_seen_;
}

}  // namespace kel::mixeremu
