/*
 * Copies audio headers to and from wire bytes, and checks a received datagram before giving a view
 * of its samples, which stay in the caller's buffer.
 */
#include "common/wire/audio_datagram.h"

namespace kel::driver {

void write_audio_header(const AudioDatagramHeader& header, uint8_t* out) {
  std::memcpy(out, &header, sizeof header);
}

AudioParseStatus parse_audio_datagram(const uint8_t* data, size_t length, AudioDatagram* out) {
  if (data == nullptr || length < kAudioHeaderSize) return AudioParseStatus::TooShort;
  AudioDatagramHeader h;
  // Copying avoids any alignment demand on data.
  std::memcpy(&h, data, sizeof h);
  if (!is_audio_magic(h.magic)) return AudioParseStatus::NotAudio;
  if (h.channels == 0 || h.frames == 0) return AudioParseStatus::Empty;
  // For example, 2 channels of 48 frames need 32 + 4 * 2 * 48 = 416 bytes.
  if (length < audio_datagram_length(h.channels, h.frames)) return AudioParseStatus::Truncated;
  if (out != nullptr) {
    out->header = h;
    out->total_channels = h.total_channels != 0 ? h.total_channels : h.channels;
    out->samples = data + kAudioHeaderSize;
    out->sample_count = size_t{h.channels} * h.frames;
  }
  return AudioParseStatus::Ok;
}

}  // namespace kel::driver
