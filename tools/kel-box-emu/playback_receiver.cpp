/*
 * Feeds playback slices to the block assembler and turns its results into blocks and counts.
 * push_datagram parses a slice, turns away late ones, and adapts the assembler when the geometry
 * changes. take then runs on each result in order, updates the counters and moves last_block_,
 * against which later slices are judged late and gaps are measured.
 */
#include "tools/kel-box-emu/playback_receiver.h"

#include <algorithm>
#include <cmath>

#include "common/wire/audio_packetizer.h"

namespace kel::boxemu {

using kel::driver::AudioDatagram;
using kel::driver::AudioParseStatus;
using kel::driver::BlockGeometry;
using kel::driver::BlockPushKind;
using kel::driver::BlockPushResult;

PlaybackReceiver::PlaybackReceiver() = default;

void PlaybackReceiver::reset() {
  assembler_.restart_at(0);
  // Without this, blocks after the reset would be measured against the old stream's last number
  // and could be taken for late or counted as a gap.
  have_block_ = false;
}

bool PlaybackReceiver::configure_for(const AudioDatagram& d) {
  const uint16_t total = d.total_channels;
  const uint16_t frames = d.header.frames;
  // The sender's slice width follows from its MTU and block size; a datagram that does not fit
  // that rule names the width by its first slice.
  uint16_t width = kel::driver::channels_per_datagram(d.header.sender_mtu, frames);
  const uint16_t first = d.header.first_channel;
  // With 20 channels and a width of 8, slices start at 0, 8 and 16, and the last one carries
  // min(8, 4) = 4 channels.
  const bool fits_rule = width != 0 && first % width == 0 && d.header.channels == std::min<int>(width, total - first);
  if (!fits_rule) {
    // A slice further on may be the short last one, so its channel count does not show the width;
    // only a slice starting at channel 0 can.
    if (first != 0) return false;
    width = d.header.channels < total ? d.header.channels : total;
  }
  if (!assembler_.configure(BlockGeometry{total, width, frames})) return false;
  ++counts_.geometry_changes;
  have_block_ = false;
  return true;
}

size_t PlaybackReceiver::push_datagram(const uint8_t* data, size_t length, uint32_t box_rate, BlockPushResult* out) {
  ++counts_.datagrams;
  AudioDatagram d;
  if (kel::driver::parse_audio_datagram(data, length, &d) != AudioParseStatus::Ok || d.total_channels == 0 ||
      d.header.first_channel >= d.total_channels) {
    ++counts_.malformed;
    return 0;
  }
  // The slice width keeps its earlier value here, because it is known only once the assembler has
  // accepted the slice.
  shape_ = PlaybackShape{d.total_channels, shape_.slice_channels, d.header.frames, d.header.sample_rate, d.header.flags,
                         d.header.sender_mtu};
  if (d.header.sample_rate != 0 && d.header.sample_rate != box_rate) ++counts_.rate_mismatches;

  const auto push = [&] {
    return assembler_.push_slice(d.header.sequence, d.header.first_channel, d.header.channels, d.total_channels,
                                 d.header.frames, d.header.flags, reinterpret_cast<const float*>(d.samples),
                                 d.header.timestamp_ns);
  };
  // Unsigned wraparound separates old from new: after block 10, a slice of 9 gives 1 and one of 10
  // gives 0, while 11 gives 4294967295.
  const uint32_t behind = last_block_ - d.header.sequence;
  if (have_block_ && behind < kel::driver::BlockAssembler::kLateWindow) {
    ++counts_.late_slices;
    return 0;
  }
  BlockPushResult r = push();
  if (r.kind == BlockPushKind::GeometryMismatch) {
    if (!configure_for(d)) {
      ++counts_.malformed;
      return 0;
    }
    // The first push was refused for its geometry, so the same slice is offered once more to the
    // reconfigured assembler.
    r = push();
    if (r.kind == BlockPushKind::GeometryMismatch) {
      ++counts_.malformed;
      return 0;
    }
  }
  shape_.slice_channels = assembler_.geometry().slice_channels;
  size_t n = 0;
  if (r.kind == BlockPushKind::Complete || r.kind == BlockPushKind::IncompleteFlushed) out[n++] = r;
  BlockPushResult pending;
  // One datagram can yield two blocks, its own result and a pending one, so out must have room for
  // two.
  if (assembler_.take_pending(pending)) out[n++] = pending;
  return n;
}

PlaybackBlock PlaybackReceiver::take(const BlockPushResult& r) {
  const BlockGeometry& g = assembler_.geometry();
  if (r.kind == BlockPushKind::Complete) {
    ++counts_.blocks_complete;
  } else {
    ++counts_.blocks_incomplete;
    counts_.missing_slices += r.missing_slices;
  }
  // Going from block 10 to block 13 counts two gaps, for 11 and 12.
  if (have_block_ && r.sequence > last_block_ + 1) counts_.sequence_gaps += r.sequence - last_block_ - 1;
  have_block_ = true;
  last_block_ = r.sequence;
  counts_.frames += g.frames;
  float peak = 0;
  for (uint64_t i = 0; i < r.sample_count; ++i) peak = std::max(peak, std::fabs(r.samples[i]));
  if (peak > 0) ++counts_.nonsilent_blocks;
  counts_.peak = std::max(counts_.peak, peak);
  return PlaybackBlock{r.sequence, r.samples, g.frames, g.total_channels};
}

}  // namespace kel::boxemu
