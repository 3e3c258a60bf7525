/*
 * Describes each datagram as a slice, pushes it into the block assembler and passes finished
 * blocks to the sink. The assembler must hold the datagram's geometry before the push, so a change
 * of channel count, slice width or frames configures it anew and restarts it at that datagram's
 * sequence.
 */
#include "tools/kel-mixer-emu/loopback.h"

#include "common/wire/audio_packetizer.h"

namespace kel::mixeremu {
namespace kd = kel::driver;

Loopback::Loopback() = default;

void Loopback::deliver(const kd::BlockPushResult& r, const BlockSink& sink) {
  if (r.kind != kd::BlockPushKind::Complete && r.kind != kd::BlockPushKind::IncompleteFlushed) return;
  if (r.samples == nullptr) return;
  if (r.kind == kd::BlockPushKind::Complete) {
    ++counts_.complete_blocks;
  } else {
    ++counts_.incomplete_blocks;
  }
  const kd::BlockGeometry& g = assembler_.geometry();
  sink(r.samples, g.total_channels, g.frames);
}

void Loopback::add(const kd::AudioDatagram& d, const BlockSink& sink) {
  kd::AudioSlice slice;
  slice.sequence = d.header.sequence;
  slice.first_channel = d.header.first_channel;
  slice.channels = d.header.channels;
  slice.total_channels = d.total_channels;
  slice.frames = d.header.frames;
  slice.flags = d.header.flags;
  slice.timestamp_ns = d.header.timestamp_ns;
  slice.payload = d.samples;
  slice.payload_bytes = d.sample_count * 4;
  // The slice width is worked out from the sender's MTU and the frames, not from this datagram's
  // channel count, because a block's last slice can be narrower.
  const kd::BlockGeometry wanted{d.total_channels, kd::channels_per_datagram(d.header.sender_mtu, d.header.frames),
                                 d.header.frames};
  const kd::BlockGeometry& have = assembler_.geometry();
  if (!configured_ || have.total_channels != wanted.total_channels || have.slice_channels != wanted.slice_channels ||
      have.frames != wanted.frames) {
    if (!assembler_.configure(wanted)) {
      ++counts_.unusable;
      configured_ = false;
      return;
    }
    // The first geometry, or one that follows an unusable geometry, is not counted as a change.
    if (configured_) ++counts_.geometry_changes;
    configured_ = true;
    assembler_.restart_at(d.header.sequence);
  }
  deliver(assembler_.push_slice(slice), sink);
  kd::BlockPushResult second;
  // A push can leave a second result waiting; it is delivered after the first so that the blocks
  // keep their order.
  if (assembler_.take_pending(second)) deliver(second, sink);
}

}  // namespace kel::mixeremu
