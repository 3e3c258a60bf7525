#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/audio/block_assembler.h"
#include "common/audio/continuity_repair.h"
#include "common/audio/sequence_jump_gate.h"
#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/playout_ring.h"

namespace kel::driver {

// The receive side of the input playout: reassembles the box's channel-sliced blocks, conceals lost
// blocks and missing slices, and writes whole frames into the ring. Not thread-safe: its owner
// serialises every call under the receive lock. The geometry words are atomics so that the IO
// thread may read them. A block that directly follows the last one written and fits the ring's free
// region without wrapping is assembled in place in the ring and committed when complete; every other
// block goes through the assembler's own buffer and is copied in, with the same ring contents either
// way. Nothing allocates after construction.
class PlayoutReceiver final : private IBlockTarget {
 public:
  static constexpr uint32_t kWorkSamples = 32768;
  static constexpr uint32_t kMaxConcealedBlocks = 15;
  static constexpr uint16_t kMinPacketFrames = 8;
  static constexpr uint16_t kMaxPacketFrames = 512;
  static constexpr uint16_t kDefaultMtu = 1500;
  static constexpr uint16_t kMinMtu = 576;
  static constexpr uint16_t kMaxMtu = 9000;
  static constexpr uint16_t kHeaderBytes = 60;
  static constexpr uint16_t kMaxSlice = 32;

  explicit PlayoutReceiver(PlayoutRing& ring);
  PlayoutReceiver(const PlayoutReceiver&) = delete;
  PlayoutReceiver& operator=(const PlayoutReceiver&) = delete;

  // The MTU the playout works with: mtu within 576..9000, else 1500.
  static uint16_t effective_mtu(uint16_t mtu);
  // Channels per datagram a sender with this MTU uses for blocks of frames: the largest power of two
  // (at most 32) of the (mtu - 60) / (4 x frames) that fit, or all channels when not even one fits.
  static uint16_t slice_width(uint16_t mtu, uint16_t frames, uint16_t channels);

  // Adopts a geometry with an explicit slice width and restarts the receive side; the ring is the
  // owner's business.
  void configure(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice);
  // Restarts the receive side: the block in collection, the repair history and the block numbering.
  void restart();

  // Hands one decoded datagram in; true when a block was written to the ring or lost blocks before
  // it were concealed. Refused (false): a channel count other than the configured one, 0 frames, a
  // frame count outside 8..512 that differs from the current one, missing samples, blocks larger
  // than 32768 samples (assembled, never played), and a datagram that jumps further ahead than
  // losses are concealed until a second one confirms the new sequence (a lone stray is dropped and
  // counted; the confirming one is taken).
  bool push(const net::DecodedPacket& packet);
  // The caller keeps the samples of every datagram it pushes from now until end_batch readable and
  // unchanged, so that a block whose slices all come in one batch is written in one pass of whole rows.
  void begin_batch() { assembler_.hold_payloads(); }
  // Copies the slices the batch left of the block in collection; afterwards each is copied on arrival.
  void end_batch() { assembler_.release_payloads(); }
  // Guards the samples that go into blocks from now on, or stops (see BlockAssembler::guard_samples).
  void guard_samples(bool on) { assembler_.guard_samples(on); }
  // What the guard changed since the last call.
  GuardedSamples take_guarded() { return assembler_.take_guarded(); }

  // Writes one concealed block for each of 1 to 15 blocks missing between the last block written and
  // sequence; returns true when it wrote any. Bigger jumps, repeats and steps back conceal nothing.
  bool conceal_lost_before(uint32_t sequence, uint16_t channels, uint16_t frames);

  // Switches assembling in place in the ring on (the default) or off; takes effect at the next block.
  void set_direct_writes(bool on) { direct_writes_ = on; }
  bool direct_writes() const { return direct_writes_; }

  uint16_t channels() const { return channels_.load(std::memory_order_relaxed); }
  uint16_t packet_frames() const { return packet_frames_.load(std::memory_order_relaxed); }
  uint16_t mtu() const { return mtu_.load(std::memory_order_relaxed); }
  // Channels per datagram the assembler currently expects.
  uint16_t slice_channels() const { return slice_.load(std::memory_order_relaxed); }
  const BlockAssembler& assembler() const { return assembler_; }
  const ContinuityRepair& repair() const { return repair_; }
  uint32_t last_block_sequence() const { return last_block_sequence_; }
  bool have_last_block() const { return have_last_block_; }
  // Datagrams dropped as unconfirmed jumps ahead (any thread).
  uint64_t stray_drops() const { return jump_gate_.strays(); }

 private:
  void forget_sequence() { jump_gate_.forget(); }
  bool handle(const BlockPushResult& result);
  bool handle_complete(const BlockPushResult& result, uint16_t c, uint16_t f);
  bool handle_incomplete(const BlockPushResult& result, uint16_t c, uint16_t f);
  // Any write to the ring first moves a block collecting in the ring's free region out of the way.
  void write_block(const float* samples, size_t count) {
    if (assembler_.collecting_in_target()) assembler_.detach_target();
    ring_.write(samples, count);
  }
  float* block_target(uint32_t sequence, size_t samples) override;
  // Finishes a complete block assembled in place at lent_ and commits it to the ring.
  void commit_in_place(uint16_t c, uint16_t f);
  void configure_assembler(uint16_t total, uint16_t slice, uint16_t frames);

  PlayoutRing& ring_;
  BlockAssembler assembler_;
  ContinuityRepair repair_;
  std::unique_ptr<float[]> work_;
  float* lent_ = nullptr;  // the ring span last handed to the assembler as a block target
  bool direct_writes_ = true;
  std::atomic<uint16_t> channels_{0};
  std::atomic<uint16_t> packet_frames_{0};
  std::atomic<uint16_t> mtu_{kDefaultMtu};
  std::atomic<uint16_t> slice_{0};
  uint32_t last_block_sequence_ = 0;
  bool have_last_block_ = false;
  // Jumps further ahead than losses are concealed wait for a confirming datagram; the reference is
  // the assembler's expected sequence.
  SequenceJumpGate jump_gate_{kMaxConcealedBlocks + 1};
};

}  // namespace kel::driver
