/*
 * Turns decoded network packets into whole blocks of interleaved samples in the playout ring. Each
 * packet passes checks in push and goes as a slice to the assembler, which can ask block_target
 * for room in the ring so that a finished block needs no copy. Finished and incomplete blocks then
 * go through handle, which first fills the gap left by lost blocks, then repairs and writes the
 * block itself. The last block sequence, the repair state and the lent ring span tie these steps
 * together, so configure and restart clear all three.
 */
#include "driver/stagebox/playout_receiver.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kel::driver {

// The assembler is handed this object's address for block_target, so the receiver must stay at
// that address.
PlayoutReceiver::PlayoutReceiver(PlayoutRing& ring) : ring_(ring), work_(new float[kWorkSamples]()) {
  assembler_.set_block_target(this);
}

// Lends ring space for one block, or returns null when the block cannot be built in place. A new
// request forgets the previous span, which was never committed.
float* PlayoutReceiver::block_target(uint32_t sequence, size_t samples) {
  lent_ = nullptr;
  // Only a block that needs no concealment before it: nothing else may reach the ring until it is done.
  if (!direct_writes_ || (have_last_block_ && sequence != last_block_sequence_ + 1)) return nullptr;
  // The size must match exactly, because commit_in_place commits channels times packet frames
  // whatever was asked for here.
  if (samples == 0 || samples > kWorkSamples || samples != size_t(channels()) * packet_frames()) return nullptr;
  lent_ = ring_.writable_span(samples);
  return lent_;
}

// Finishes a block already lying in the ring. The pending recovery must alter the samples before
// the commit hands them over.
void PlayoutReceiver::commit_in_place(uint16_t c, uint16_t f) {
  const ContinuityWindow w{lent_, f, f, c};
  if (repair_.has_pending())
    repair_.apply_pending_recovery(w);
  else
    repair_.record_last_samples(lent_, f, c);
  ring_.commit(size_t(c) * f);
  lent_ = nullptr;
}

// An MTU outside the range is replaced by the default, not clamped to the nearer limit.
uint16_t PlayoutReceiver::effective_mtu(uint16_t mtu) {
  return mtu >= kMinMtu && mtu <= kMaxMtu ? mtu : kDefaultMtu;
}

// Guesses how many channels the sender puts in one packet: the largest power of two that fits, up
// to kMaxSlice. With 48 frames a channel takes 192 bytes, so 1400 bytes after the header fit 7
// channels and give 4. If not even one channel fits, the block counts as unsliced.
uint16_t PlayoutReceiver::slice_width(uint16_t mtu, uint16_t frames, uint16_t channels) {
  const uint32_t per_channel = 4u * frames;
  if (frames == 0 || mtu < kHeaderBytes || uint32_t(mtu - kHeaderBytes) < per_channel) return channels;
  const uint32_t fit = (mtu - kHeaderBytes) / per_channel;
  return uint16_t(std::min<uint32_t>(std::bit_floor(fit), kMaxSlice));
}

// A slice of 0 means that one packet carries all channels. The MTU is kept for push, which needs
// it when the packet length changes.
void PlayoutReceiver::configure(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice) {
  channels_.store(channels, std::memory_order_relaxed);
  packet_frames_.store(packet_frames, std::memory_order_relaxed);
  mtu_.store(mtu, std::memory_order_relaxed);
  configure_assembler(channels, slice ? slice : channels, packet_frames);
  std::fill_n(work_.get(), kWorkSamples, 0.0f);
  lent_ = nullptr;
  repair_.reset();
  last_block_sequence_ = 0;
  have_last_block_ = false;
  forget_sequence();
}

void PlayoutReceiver::configure_assembler(uint16_t total, uint16_t slice, uint16_t frames) {
  // A geometry the assembler cannot hold leaves its previous one; such packets are then refused.
  assembler_.configure(BlockGeometry{total, slice, frames});
  // Read back from the assembler, so that after a refused geometry the width still in force is
  // reported.
  slice_.store(assembler_.geometry().slice_channels, std::memory_order_relaxed);
}

// Starts the sequence afresh but keeps channels, packet length, MTU and slice width.
void PlayoutReceiver::restart() {
  assembler_.restart_at(0);
  lent_ = nullptr;
  repair_.reset();
  last_block_sequence_ = 0;
  have_last_block_ = false;
  forget_sequence();
}

// Returns true when at least one block, received or concealed, went to the ring. False covers a
// refused packet as well as a slice that was merely stored.
bool PlayoutReceiver::push(const net::DecodedPacket& p) {
  const uint16_t c = channels();
  // Without a stated total, the slice's end stands for it: first channel 6 with 2 channels gives
  // 8.
  const uint32_t total = p.total_channels ? p.total_channels : uint32_t(p.first_channel) + p.channels;
  if (c == 0 || total != c) return false;
  if (p.frames == 0) return false;
  // The slice must really be there: channels x frames samples behind a non-null pointer.
  if (p.channels == 0 || p.samples == nullptr || p.sample_count < uint64_t(p.channels) * p.frames) return false;
  if (p.frames != packet_frames()) {
    if (p.frames < kMinPacketFrames || p.frames > kMaxPacketFrames) return false;
    const uint16_t slice = slice_width(mtu(), p.frames, c);
    packet_frames_.store(p.frames, std::memory_order_relaxed);
    configure_assembler(c, slice, p.frames);
    repair_.reset();
    // The gap before the first block of the new length is not concealed, since its lost blocks may
    // have had another length.
    have_last_block_ = false;
    forget_sequence();
  }
  if (!jump_gate_.admit(p.sequence, assembler_.expected_sequence())) return false;
  const AudioSlice slice{p.sequence,
                         p.first_channel,
                         p.channels,
                         c,
                         p.frames,
                         uint8_t(p.flags & BlockAssembler::kFlagFrameMajor),
                         p.timestamp_ns,
                         p.samples,
                         size_t(p.channels) * p.frames * sizeof(float)};  // checked above
  BlockPushResult result = assembler_.push_slice(slice);
  if (result.kind == BlockPushKind::GeometryMismatch) {
    // The sender slices differently from what its MTU suggested: follow its slice width.
    configure_assembler(c, p.channels < c ? p.channels : c, p.frames);
    // The slice is offered only once more; handle writes nothing for a second mismatch.
    result = assembler_.push_slice(slice);
  }
  // Most datagrams only add a slice: nothing to write.
  if (result.kind == BlockPushKind::Stored && !assembler_.has_pending()) return false;
  if (uint64_t(c) * p.frames > kWorkSamples) return false;
  bool wrote = handle(result);
  BlockPushResult second;
  // handle stands before the || so that the second block is processed even if the first already
  // wrote something.
  if (assembler_.take_pending(second)) wrote = handle(second) || wrote;
  return wrote;
}

bool PlayoutReceiver::handle(const BlockPushResult& result) {
  const uint16_t c = channels();
  const uint16_t f = packet_frames();
  switch (result.kind) {
    case BlockPushKind::Complete:
      return handle_complete(result, c, f);
    case BlockPushKind::IncompleteFlushed:
      return handle_incomplete(result, c, f);
    case BlockPushKind::Stored:
    case BlockPushKind::GeometryMismatch:
      break;
  }
  return false;
}

bool PlayoutReceiver::handle_complete(const BlockPushResult& result, uint16_t c, uint16_t f) {
  // Lost blocks go in first to keep the ring in sequence order; they alone make the result true if
  // the block itself proves unusable.
  const bool concealed = conceal_lost_before(result.sequence, c, f);
  const size_t n = size_t(c) * f;
  if (result.samples == nullptr || result.sample_count < n || n > kWorkSamples) return concealed;
  // A block assembled in the ring followed the last one written: concealed is false for it.
  if (lent_ != nullptr && result.samples == lent_) {
    commit_in_place(c, f);
    return true;
  }
  if (repair_.has_pending()) {
    // The recovery changes samples, so it works on a copy and leaves the assembler's block
    // untouched.
    std::memcpy(work_.get(), result.samples, n * sizeof(float));
    repair_.apply_pending_recovery(ContinuityWindow{work_.get(), f, f, c});
    write_block(work_.get(), n);
  } else {
    repair_.record_last_samples(result.samples, f, c);
    write_block(result.samples, n);
  }
  return true;
}

bool PlayoutReceiver::handle_incomplete(const BlockPushResult& result, uint16_t c, uint16_t f) {
  const bool concealed = conceal_lost_before(result.sequence, c, f);
  const size_t n = size_t(c) * f;
  if (n == 0 || n > kWorkSamples) return concealed;
  ContinuityRepair::ChannelSet missing;
  const size_t slice = assembler_.geometry().slice_channels;
  const size_t slices = assembler_.slices_per_block();
  const size_t limit = std::min<size_t>(c, ContinuityRepair::kMaxChannels);
  // Marks the channels of each absent slice. With 8 channels in slices of 4, losing slice 1 marks
  // channels 4 to 7; the limit cuts a last slice that is only partly used.
  for (size_t j = 0; j < slices && slice != 0; ++j) {
    if (assembler_.taken_slice_present(j)) continue;
    const size_t hi = std::min((j + 1) * slice, limit);
    for (size_t ch = j * slice; ch < hi; ++ch) missing.set(ch);
  }
  const ContinuityWindow w{work_.get(), f, f, c};
  if (result.samples != nullptr && result.sample_count >= n && missing.count() < c) {
    // A block assembled in the ring is repaired in the work buffer and written back over itself.
    std::memcpy(work_.get(), result.samples, n * sizeof(float));
    repair_.apply_partial(w, missing);
  } else {
    // With no channel left to build on, the whole block is made up from the repair state.
    repair_.repair(w, true, ContinuityAction::None);
  }
  lent_ = nullptr;
  write_block(work_.get(), n);
  return true;
}

// Writes one made-up block for each lost one. After block 10, block 13 gives a step of 3 and two
// blocks, for 11 and 12. The unsigned difference also holds across the counter's wrap, and turns
// an older sequence into a huge step that conceals nothing.
bool PlayoutReceiver::conceal_lost_before(uint32_t sequence, uint16_t channels, uint16_t frames) {
  bool concealed = false;
  const size_t n = size_t(channels) * frames;
  if (have_last_block_ && n != 0 && n <= kWorkSamples) {
    const uint32_t step = sequence - last_block_sequence_;
    if (step >= 2 && step <= kMaxConcealedBlocks + 1) {
      const ContinuityWindow w{work_.get(), frames, frames, channels};
      for (uint32_t i = 1; i < step; ++i) {
        repair_.repair(w, true, ContinuityAction::None);
        write_block(work_.get(), n);
      }
      concealed = true;
    }
  }
  // Moves on even when the gap was too long to fill, so the next block is measured from this one.
  last_block_sequence_ = sequence;
  have_last_block_ = true;
  return concealed;
}

}  // namespace kel::driver
