#include "common/wire/audio_packetizer.h"

#include <cstddef>
#include <cstring>

#include "common/audio/sample_transpose.h"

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
  // The header every datagram of the block shares, made once; each datagram then patches its channel
  // count and first channel in place.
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
  // Held as two 16-byte words, so that each datagram's header is two whole stores: rebuilt field by
  // field in memory and read back whole, it would stall every datagram on the partial writes.
  typedef uint8_t HeaderHalf __attribute__((vector_size(16)));
  HeaderHalf header_lo, header_hi;
  std::memcpy(&header_lo, shared_header, sizeof header_lo);
  std::memcpy(&header_hi, shared_header + sizeof header_lo, sizeof header_hi);
  size_t handed = 0;
  for (uint32_t first = 0; first < source.total_channels; first += width) {
    const size_t total = source.total_channels;
    const size_t count = total - first < width ? total - first : width;
    const size_t length = kAudioHeaderSize + 4 * count * frames;
    if (length > capacity || length > limit) break;

    std::memcpy(out, &header_lo, sizeof header_lo);
    std::memcpy(out + sizeof header_lo, &header_hi, sizeof header_hi);
    const uint16_t channels = uint16_t(count);
    const uint16_t first_channel = uint16_t(first);
    std::memcpy(out + offsetof(AudioDatagramHeader, channels), &channels, sizeof channels);
    std::memcpy(out + offsetof(AudioDatagramHeader, first_channel), &first_channel, sizeof first_channel);

    // Both layouts are a transpose of the slice: planar channel rows become frame-major rows,
    // interleaved frame rows become channel-major rows.
    uint8_t* payload = out + kAudioHeaderSize;
    if (planar) {
      transpose_samples(source.samples + first * frames, frames, payload, count, count, frames);
    } else {
      transpose_samples(source.samples + first, total, payload, frames, frames, count);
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
