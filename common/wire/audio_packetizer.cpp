#include "common/wire/audio_packetizer.h"

#include <cstddef>
#include <cstring>

#include "common/audio/sample_transpose_kernels.h"
#include "common/audio/vector_clones.h"

namespace kel::driver {

uint16_t channels_per_datagram(uint16_t mtu, uint16_t frames) {
  if (mtu < 60 || frames == 0) return 0;
  const uint32_t room = uint32_t{mtu} - 60;
  const uint32_t per_channel = uint32_t{frames} * 4;
  if (per_channel > room) return 0;
  const uint32_t e = room / per_channel;
  if (e >= 32) return 32;
  if (e >= 16) return 16;
  if (e >= 8) return 8;
  if (e >= 4) return 4;
  if (e >= 2) return 2;
  return 1;
}

namespace {

typedef uint8_t HeaderHalf __attribute__((vector_size(16)));

// What every datagram of a block needs, worked out once.
struct BlockPlan {
  const uint8_t* samples;
  size_t total;  // channels in the block
  size_t frames;
  size_t width;  // channels per datagram
  bool planar;
  // The header the datagrams share, as two 16-byte words so that each datagram's header is two whole
  // stores: rebuilt field by field in memory and read back whole, it would stall every datagram on the
  // partial writes. Each datagram then patches its channel count and first channel in place.
  HeaderHalf header_lo;
  HeaderHalf header_hi;
};

// Fills plan for source; false when the block gives no datagram.
bool plan_block(const AudioBlockSource& source, const uint8_t* out, BlockPlan* plan) {
  if (source.samples == nullptr || source.total_channels == 0 || source.frames == 0 || out == nullptr) return false;
  const uint16_t width = channels_per_datagram(source.mtu, source.frames);
  if (width == 0) return false;
  const bool planar = source.layout == kLayoutPlanar;
  AudioDatagramHeader h{};
  h.magic = source.magic != 0 ? source.magic : kAudioMagicKel2;
  h.sequence = source.sequence;
  h.timestamp_ns = source.timestamp_ns;
  h.sample_rate = source.sample_rate;
  h.version = kAudioDatagramVersion;
  h.flags = uint8_t((planar ? FLAG_FRAME_MAJOR : 0) | source.extra_flags);
  h.frames = source.frames;
  h.total_channels = source.total_channels;
  h.sender_mtu = source.mtu;
  uint8_t shared_header[kAudioHeaderSize];
  write_audio_header(h, shared_header);
  plan->samples = reinterpret_cast<const uint8_t*>(source.samples);
  plan->total = source.total_channels;
  plan->frames = source.frames;
  plan->width = width;
  plan->planar = planar;
  std::memcpy(&plan->header_lo, shared_header, sizeof plan->header_lo);
  std::memcpy(&plan->header_hi, shared_header + sizeof plan->header_lo, sizeof plan->header_hi);
  return true;
}

// How build_datagrams transposes a block's slices: kInterleaved and kPlanar fit any block; the strip
// shapes fit a block of that layout whose every slice is one strip of four channels over a whole
// number of kStripRows frames, which the kernels then transpose with no tail to check.
enum class SliceShape { kInterleaved, kPlanar, kInterleavedStrips, kPlanarStrips };

// Builds the block's datagrams of at most limit bytes with the transpose kernels Wide (see
// sample_transpose_kernels.h); each is built at out, or right after the one before it when
// one_after_another (capacity then bounds them all together). Both layouts are a transpose of each
// slice: planar channel rows become frame-major rows, interleaved frame rows channel-major rows.
template <bool Wide, SliceShape Shape>
[[gnu::always_inline]] inline size_t build_datagrams(const BlockPlan& block_plan, uint8_t* out, size_t capacity,
                                                     size_t limit, bool one_after_another, SendStep send) {
  // A copy of its own: the datagrams are written through a byte pointer, which may alias the caller's
  // plan, and each datagram would otherwise read the plan again behind its own stores.
  const BlockPlan plan = block_plan;
  const size_t frames = plan.frames;
  const size_t total = plan.total;
  size_t handed = 0;
  for (size_t first = 0; first < total; first += plan.width) {
    const size_t count = total - first < plan.width ? total - first : plan.width;
    const size_t length = kAudioHeaderSize + 4 * count * frames;
    if (length > capacity || length > limit) break;

    std::memcpy(out, &plan.header_lo, sizeof plan.header_lo);
    std::memcpy(out + sizeof plan.header_lo, &plan.header_hi, sizeof plan.header_hi);
    const uint16_t channels = uint16_t(count);
    const uint16_t first_channel = uint16_t(first);
    std::memcpy(out + offsetof(AudioDatagramHeader, channels), &channels, sizeof channels);
    std::memcpy(out + offsetof(AudioDatagramHeader, first_channel), &first_channel, sizeof first_channel);

    uint8_t* payload = out + kAudioHeaderSize;
    if constexpr (Shape == SliceShape::kInterleavedStrips) {
      transpose_kernels::column_strip_whole<Wide>(plan.samples + 4 * first, 4 * total, payload, 4 * frames, frames);
    } else if constexpr (Shape == SliceShape::kPlanarStrips) {
      transpose_kernels::row_strip_packed_whole<Wide>(plan.samples + 4 * first * frames, 4 * frames, payload, frames);
    } else if constexpr (Shape == SliceShape::kPlanar) {
      transpose_kernels::transpose<Wide>(plan.samples + 4 * first * frames, 4 * frames, payload, 4 * count, count,
                                         frames);
    } else {
      transpose_kernels::transpose<Wide>(plan.samples + 4 * first, 4 * total, payload, 4 * frames, frames, count);
    }
    send(out, length, uint16_t(first), uint16_t(count));
    ++handed;
    if (one_after_another) {
      out += length;
      capacity -= length;
    }
  }
  return handed;
}

using BuildFn = size_t (*)(const BlockPlan&, uint8_t*, size_t, size_t, bool, SendStep);

// build_datagrams with the shape that fits the block.
template <bool Wide>
[[gnu::always_inline]] inline size_t build_any(const BlockPlan& plan, uint8_t* out, size_t capacity, size_t limit,
                                               bool one_after_another, SendStep send) {
  const bool strips = plan.width == 4 && plan.total % 4 == 0 && plan.frames % transpose_kernels::kStripRows<Wide> == 0;
  if (plan.planar) {
    if (strips)
      return build_datagrams<Wide, SliceShape::kPlanarStrips>(plan, out, capacity, limit, one_after_another, send);
    return build_datagrams<Wide, SliceShape::kPlanar>(plan, out, capacity, limit, one_after_another, send);
  }
  if (strips)
    return build_datagrams<Wide, SliceShape::kInterleavedStrips>(plan, out, capacity, limit, one_after_another, send);
  return build_datagrams<Wide, SliceShape::kInterleaved>(plan, out, capacity, limit, one_after_another, send);
}

size_t build_baseline(const BlockPlan& plan, uint8_t* out, size_t capacity, size_t limit, bool one_after_another,
                      SendStep send) {
  return build_any<false>(plan, out, capacity, limit, one_after_another, send);
}

#if KEL_HAVE_AVX2_KERNELS
__attribute__((target("avx2"))) size_t build_avx2(const BlockPlan& plan, uint8_t* out, size_t capacity, size_t limit,
                                                  bool one_after_another, SendStep send) {
  return build_any<true>(plan, out, capacity, limit, one_after_another, send);
}
#endif

// The version for this processor, chosen once.
BuildFn chosen_build() {
#if KEL_HAVE_AVX2_KERNELS
  if (kel_cpu_has_avx2()) return build_avx2;
#endif
  return build_baseline;
}

// Cuts the block into datagrams (see build_datagrams).
size_t packetize(const AudioBlockSource& source, uint8_t* out, size_t capacity, size_t limit, bool one_after_another,
                 SendStep send) {
  static const BuildFn build = chosen_build();
  BlockPlan plan;
  if (!plan_block(source, out, &plan)) return 0;
  return build(plan, out, capacity, limit, one_after_another, send);
}

}  // namespace

size_t packetize_audio(const AudioBlockSource& source, uint8_t* out, size_t capacity, SendStep send) {
  return packetize(source, out, capacity, capacity, false, send);
}

size_t packetize_audio_one_after_another(const AudioBlockSource& source, uint8_t* out, size_t capacity,
                                         size_t datagram_limit, SendStep send) {
  return packetize(source, out, capacity, datagram_limit, true, send);
}

}  // namespace kel::driver
