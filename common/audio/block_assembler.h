#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/audio/i_block_target.h"
#include "common/audio/network_sample_guard.h"

namespace kel::driver {

// Block shape a stream is assembled in: all channels of a block, the sender's slice width and the
// frames per block.
struct BlockGeometry {
  uint16_t total_channels = 0;
  uint16_t slice_channels = 0;
  uint16_t frames = 0;
};

// One received channel slice, as a decoded audio datagram hands it over. The payload holds
// channels x frames little-endian f32 samples in the layout that flags bit 0x01 names (set:
// frame-major, clear: channel-major); payload_bytes is how many bytes the datagram really carried.
struct AudioSlice {
  uint32_t sequence = 0;
  uint16_t first_channel = 0;
  uint16_t channels = 0;
  uint16_t total_channels = 0;  // 0 reads as channels
  uint16_t frames = 0;
  uint8_t flags = 0;
  uint64_t timestamp_ns = 0;  // 0 = none
  const void* payload = nullptr;
  size_t payload_bytes = 0;
};

enum class BlockPushKind : uint8_t {
  Stored = 0,             // kept, or dropped as late or malformed: no block out
  Complete = 1,           // a complete block is out
  IncompleteFlushed = 2,  // an older, incomplete block is out (missing slices silent)
  GeometryMismatch = 3,   // the slice does not fit the configured geometry; nothing stored
};

// What one push hands out. samples (frame-major, total_channels per frame) stays valid until the
// next push, restart or configure of the assembler that returned it.
struct BlockPushResult {
  BlockPushKind kind = BlockPushKind::Stored;
  uint32_t sequence = 0;
  uint16_t missing_slices = 0;
  const float* samples = nullptr;
  uint64_t sample_count = 0;
};

// Reassembles the channel slices of one audio block from several datagrams and hands out whole
// blocks: complete ones when their last slice arrives, incomplete ones (missing slices silent) when a
// newer block shows the older one will not be finished. Every slice is copied once, straight to its
// place in the block that is handed out (a channel-major one transposed on the way). A block handed
// out stays untouched until the next push; when the push that hands one out also starts the next
// block, that one collects in a second buffer. A block handed out incomplete has only its missing
// columns cleared. An owner that gives a block target may have a block collected straight in a buffer of its
// own (then handed out from there). An owner that keeps a batch of payloads readable may say so
// (hold_payloads): frame-major slices are then copied when their block goes out or the batch ends,
// all of a block's held slices in one pass of whole rows, and so are channel-major slices of 4
// channels in rows of a multiple of 8 (two slices' columns at a time, each frame's 8 samples one
// store). All buffers are allocated by the constructor; nothing allocates afterwards. Not thread-safe: its owner
// serialises every call.
class BlockAssembler {
 public:
  static constexpr uint8_t kFlagFrameMajor = 0x01;
  static constexpr size_t kMaxSlices = 256;
  static constexpr uint32_t kLateWindow = 1000;
  // 256 channels of 512 frames.
  static constexpr size_t kDefaultMaxBlockSamples = 256u * 512u;

  // Preallocates room for blocks of at most max_block_samples (frames x total_channels) samples.
  explicit BlockAssembler(size_t max_block_samples = kDefaultMaxBlockSamples);
  BlockAssembler(const BlockAssembler&) = delete;
  BlockAssembler& operator=(const BlockAssembler&) = delete;

  // Sets the geometry and clears all block state. Returns false and changes nothing when a field is
  // 0, the block needs more than 256 slices, or frames x total_channels exceeds the capacity.
  bool configure(const BlockGeometry& geometry);

  // Asks target (nullptr: none) for the buffer of each block that starts collecting, except one
  // started by the same push that flushes an older block. target must outlive the assembler's use.
  void set_block_target(IBlockTarget* target) { target_source_ = target; }
  // True while the block in collection lives in a buffer the block target gave.
  bool collecting_in_target() const { return target_ != nullptr; }
  // Moves the block in collection from the target's buffer into the assembler's own, so the target's
  // buffer is free again; nothing happens when the block is in the assembler's buffer already.
  void detach_target();

  // Starts collecting afresh at the given sequence: empties the block in collection and drops any
  // pending result.
  void restart_at(uint32_t sequence);

  // From now until release_payloads the caller keeps every payload it pushes readable and unchanged:
  // frame-major slices (and channel-major ones of 4 channels in rows of a multiple of 8) are only
  // noted on arrival and copied, whole rows at once, when their block is handed out or the payloads
  // are released.
  void hold_payloads() { holding_ = true; }
  // Copies the slices still held into the block in collection; payloads are copied on arrival again.
  void release_payloads();
  bool holding_payloads() const { return holding_; }

  // With the guard on, every sample written to a block is made safe as guard_network_samples makes
  // it (not finite: 0; beyond +-kNetworkSampleLimit: that limit), checked in the pass that copies it,
  // and what it changed is counted; the payloads stay untouched. Off by default; configure keeps it.
  void guard_samples(bool on) { guard_ = on; }
  bool guarding_samples() const { return guard_; }
  // What the guard changed since the last call; starts counting afresh.
  GuardedSamples take_guarded() {
    const GuardedSamples changed = guarded_;
    guarded_ = {};
    return changed;
  }

  // Adds one slice (samples: channels x frames floats in the layout flags bit 0x01 names, which the
  // caller guarantees are readable). Malformed and late slices give Stored with nothing stored.
  BlockPushResult push_slice(uint32_t sequence, uint16_t first_channel, uint16_t channels, uint16_t total_channels,
                             uint16_t frames, uint8_t flags, const float* samples, uint64_t timestamp) {
    if (total_channels == 0) {
      BlockPushResult stored;
      stored.sequence = sequence;
      return stored;
    }
    return push_bytes(AudioSlice{sequence, first_channel, channels, total_channels, frames, flags, timestamp, samples,
                                 size_t(channels) * frames * sizeof(float)});
  }

  // Adds one slice from a decoded datagram; a payload shorter than channels x frames samples gives
  // Stored with nothing stored.
  BlockPushResult push_slice(const AudioSlice& slice);

  // Hands out the second result one push can leave (a flush and a completion at once) and clears it.
  // Returns false when there is none.
  bool take_pending(BlockPushResult& out);
  // True while a second result waits.
  bool has_pending() const { return pending_; }

  // The present mask of the last block taken out: bit i of word i / 64 is slice i.
  const std::array<uint64_t, 4>& taken_mask() const { return taken_mask_; }
  // True when slice i of the last block taken out was present.
  bool taken_slice_present(size_t slice) const;

  const BlockGeometry& geometry() const { return geometry_; }
  uint16_t slices_per_block() const { return slices_per_block_; }
  // The sequence in collection (after a block is taken out: the next expected one).
  uint32_t expected_sequence() const { return sequence_; }
  uint32_t last_taken_sequence() const { return last_taken_sequence_; }
  // Last non-zero timestamp pushed for the block in collection, 0 when none.
  uint64_t block_timestamp() const { return timestamp_; }
  size_t capacity_samples() const { return capacity_; }

 private:
  // The push itself, for a slice whose total_channels is set and whose payload holds channels x
  // frames samples whenever it is not null.
  BlockPushResult push_bytes(const AudioSlice& slice);
  void store_slice(size_t index, const AudioSlice& slice);
  // Completes the block in collection in its own buffer, records its present mask and hands the
  // buffer out. With collect_on (the same push goes on to store a slice of the next block) the next
  // block collects in the other buffer; otherwise in the same one, which the result leaves free at
  // the next push.
  float* take_block(bool collect_on);
  // Copies the held slices into block and forgets them.
  void write_held(float* block);
  // Copies the held channel-major slices into block, run by run of slices side by side.
  void write_planar_held(float* block);
  // Writes one run of held slices side by side: count of the slice width from first_column on and, when
  // tail is not 0, a narrower last one after them.
  void write_run(float* block, const unsigned char* const* sources, size_t first_column, size_t count,
                 const unsigned char* tail_source, size_t tail);
  // Copies a slice that arrives into its columns of block with the guard (kept out of the push's own
  // code, so that the unguarded push stays as small as it was).
  [[gnu::noinline]] void copy_guarded(float* block, const AudioSlice& slice);
  // Guards the columns first_column .. first_column + width - 1 of every frame of block, counting.
  void guard_columns(float* block, size_t first_column, size_t width);
  // Whether a mask of slices has any slice in it, and each slice of it in order.
  static bool any_slice(const std::array<uint64_t, 4>& mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }
  template <typename F>
  static void for_each_slice(const std::array<uint64_t, 4>& mask, F&& f) {
    for (size_t word = 0; word < mask.size(); ++word)
      for (uint64_t bits = mask[word]; bits != 0; bits &= bits - 1) f(word * 64 + size_t(std::countr_zero(bits)));
  }
  bool any_held() const { return any_slice(held_mask_); }
  // Zeroes the columns of the slices whose bit is clear in keep.
  void clear_columns_except(float* block, const std::array<uint64_t, 4>& keep) const;
  void finish_block(uint32_t sequence);
  void clear_collection();
  unsigned present_count() const { return present_count_; }
  // The slice a first channel starts (first_channel / slice_channels, without a division for the
  // usual power-of-two widths); with on_grid, whether first_channel is a multiple of the width.
  size_t slice_of(uint16_t first_channel, bool* on_grid) const;
  size_t block_samples() const { return size_t(geometry_.frames) * geometry_.total_channels; }

  size_t capacity_;
  // The two frame-major blocks: collection fills blocks_[collecting_], which is handed out when done.
  std::unique_ptr<float[]> blocks_[2];
  unsigned collecting_ = 0;
  IBlockTarget* target_source_ = nullptr;
  // The target's buffer the block in collection lives in instead of blocks_[collecting_], or nullptr.
  float* target_ = nullptr;

  BlockGeometry geometry_{};
  uint16_t slices_per_block_ = 0;

  uint32_t sequence_ = 0;
  uint64_t timestamp_ = 0;
  uint8_t flags_ = 0;
  std::array<uint64_t, 4> present_{};
  uint16_t present_count_ = 0;  // bits set in present_
  uint8_t slice_shift_ = 0;     // log2 of the slice width when it is a power of two
  bool slice_is_power_of_two_ = false;
  // Slices of the block in collection written to its buffer from frame-major and from channel-major
  // payloads. The buffers are not cleared between blocks: a column holds this block's samples only
  // while its slice's bit is set.
  std::array<uint64_t, 4> frame_major_present_{};
  std::array<uint64_t, 4> channel_major_present_{};
  std::array<uint64_t, 4> all_slices_{};  // a bit for each slice of the configured geometry
  uint32_t last_taken_sequence_ = 0;
  std::array<uint64_t, 4> taken_mask_{};

  // Held slices of the block in collection, not yet copied: the payload of slice i is held_[i] while
  // bit i of held_mask_ is set, channel-major when bit i of held_planar_ is set too. Channel-major
  // slices are held only in the geometry the paired kernel writes (hold_planar_: slices of 4 channels
  // in rows of a multiple of 8).
  bool holding_ = false;
  bool hold_planar_ = false;
  std::array<uint64_t, 4> held_mask_{};
  std::array<uint64_t, 4> held_planar_{};
  const unsigned char* held_[kMaxSlices] = {};

  bool guard_ = false;
  GuardedSamples guarded_{};

  BlockPushResult pending_result_{};
  bool pending_ = false;
};

}  // namespace kel::driver
