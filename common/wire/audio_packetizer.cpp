#include "common/wire/audio_packetizer.h"

#include <cstring>

namespace kel::driver {

namespace {

#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define KEL_PACKETIZER_VECTOR_TRANSPOSE 1
#endif
#endif

#ifdef KEL_PACKETIZER_VECTOR_TRANSPOSE
typedef uint32_t Words4 __attribute__((vector_size(16)));

// Transposes one 4 x 4 tile of 32-bit words: row i of src (4 words at src + i * src_stride bytes)
// becomes column i of dst (rows at dst + j * dst_stride bytes). Bits are moved unchanged.
inline void transpose_tile(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride) {
  Words4 r0, r1, r2, r3;
  std::memcpy(&r0, src, 16);
  std::memcpy(&r1, src + src_stride, 16);
  std::memcpy(&r2, src + 2 * src_stride, 16);
  std::memcpy(&r3, src + 3 * src_stride, 16);
  const Words4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const Words4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const Words4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const Words4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  const Words4 c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  const Words4 c1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  const Words4 c2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  const Words4 c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  std::memcpy(dst, &c0, 16);
  std::memcpy(dst + dst_stride, &c1, 16);
  std::memcpy(dst + 2 * dst_stride, &c2, 16);
  std::memcpy(dst + 3 * dst_stride, &c3, 16);
}
#endif

// Copies one word, bits unchanged.
inline void copy_word(uint8_t* dst, const float* src) { std::memcpy(dst, src, 4); }

// Interleaved slice to channel-major payload: payload[c * frames + f] = row[f * total + c] for
// c < count, f < frames. Works down the frames of four channels at a time.
void interleaved_to_channel_major(const float* row, size_t total, size_t frames, size_t count, uint8_t* payload) {
  size_t c0 = 0;
#ifdef KEL_PACKETIZER_VECTOR_TRANSPOSE
  for (; c0 + 4 <= count; c0 += 4) {
    const float* s = row + c0;
    uint8_t* d = payload + 4 * c0 * frames;
    size_t f = 0;
    for (; f + 4 <= frames; f += 4, s += 4 * total, d += 16) {
      transpose_tile(reinterpret_cast<const uint8_t*>(s), 4 * total, d, 4 * frames);
    }
    for (; f < frames; ++f, s += total, d += 4)
      for (size_t c = 0; c < 4; ++c) copy_word(d + 4 * c * frames, s + c);
  }
#endif
  for (; c0 < count; ++c0)
    for (size_t f = 0; f < frames; ++f) copy_word(payload + 4 * (c0 * frames + f), row + f * total + c0);
}

// Planar slice to frame-major payload: payload[f * count + c] = channels[c * frames + f] for
// c < count, f < frames. Works along the frames of four channels at a time.
void planar_to_frame_major(const float* channels, size_t frames, size_t count, uint8_t* payload) {
  size_t c0 = 0;
#ifdef KEL_PACKETIZER_VECTOR_TRANSPOSE
  for (; c0 + 4 <= count; c0 += 4) {
    const float* s = channels + c0 * frames;
    uint8_t* d = payload + 4 * c0;
    size_t f = 0;
    for (; f + 4 <= frames; f += 4, s += 4, d += 16 * count) {
      transpose_tile(reinterpret_cast<const uint8_t*>(s), 4 * frames, d, 4 * count);
    }
    for (; f < frames; ++f, ++s, d += 4 * count)
      for (size_t c = 0; c < 4; ++c) copy_word(d + 4 * c, s + c * frames);
  }
#endif
  for (; c0 < count; ++c0)
    for (size_t f = 0; f < frames; ++f) copy_word(payload + 4 * (f * count + c0), channels + c0 * frames + f);
}

}  // namespace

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

// Cuts the block into datagrams of at most limit bytes; each is built at out, or right after the one
// before it when one_after_another (capacity then bounds them all together).
size_t packetize(const AudioBlockSource& source, uint8_t* out, size_t capacity, size_t limit,
                 bool one_after_another, SendStep send) {
  if (source.samples == nullptr || source.total_channels == 0 || source.frames == 0 ||
      out == nullptr) {
    return 0;
  }
  const uint16_t width = channels_per_datagram(source.mtu, source.frames);
  if (width == 0) return 0;

  const size_t frames = source.frames;
  const bool planar = source.layout == kLayoutPlanar;
  size_t handed = 0;
  for (uint32_t first = 0; first < source.total_channels; first += width) {
    const size_t total = source.total_channels;
    const size_t count = total - first < width ? total - first : width;
    const size_t length = kAudioHeaderSize + 4 * count * frames;
    if (length > capacity || length > limit) break;

    AudioDatagramHeader h{};
    h.magic = source.magic != 0 ? source.magic : kAudioMagicKel2;
    h.sequence = source.sequence;
    h.timestamp_ns = source.timestamp_ns;
    h.sample_rate = source.sample_rate;
    h.version = kAudioDatagramVersion;
    h.flags = uint8_t((planar ? FLAG_FRAME_MAJOR : 0) | source.extra_flags);
    h.channels = uint16_t(count);
    h.frames = source.frames;
    h.first_channel = uint16_t(first);
    h.total_channels = source.total_channels;
    h.sender_mtu = source.mtu;
    write_audio_header(h, out);

    // Both layouts are a transpose of the slice: planar channel rows become frame-major rows,
    // interleaved frame rows become channel-major rows.
    uint8_t* payload = out + kAudioHeaderSize;
    if (planar) {
      planar_to_frame_major(source.samples + first * frames, frames, count, payload);
    } else {
      interleaved_to_channel_major(source.samples + first, total, frames, count, payload);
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

}  // namespace

size_t packetize_audio(const AudioBlockSource& source, uint8_t* out, size_t capacity, SendStep send) {
  return packetize(source, out, capacity, capacity, false, send);
}

size_t packetize_audio_one_after_another(const AudioBlockSource& source, uint8_t* out, size_t capacity,
                                         size_t datagram_limit, SendStep send) {
  return packetize(source, out, capacity, datagram_limit, true, send);
}

}  // namespace kel::driver
