#include "common/wire/audio_packetizer.h"

#include <cstring>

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

size_t packetize_audio(const AudioBlockSource& source, uint8_t* out, size_t capacity,
                       SendStep send) {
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
    if (length > capacity) break;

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

    uint8_t* payload = out + kAudioHeaderSize;
    if (planar) {
      for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < count; ++c) {
          std::memcpy(payload + 4 * (f * count + c), &source.samples[(first + c) * frames + f], 4);
        }
      }
    } else {
      for (size_t c = 0; c < count; ++c) {
        for (size_t f = 0; f < frames; ++f) {
          std::memcpy(payload + 4 * (c * frames + f), &source.samples[f * total + first + c], 4);
        }
      }
    }
    send(out, length, uint16_t(first), uint16_t(count));
    ++handed;
  }
  return handed;
}

}  // namespace kel::driver
