#pragma once
// Reading and encoding RIFF/WAVE files: 16- and 24-bit integer PCM and 32-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE. Files come from outside the tool, so every header field is checked and
// anything inconsistent is refused rather than guessed at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kel-hal-host/wav_audio.h"
#include "tools/kel-hal-host/wav_format.h"

namespace kel::halhost {

class WavFile {
 public:
  static constexpr size_t kMaxFileBytes = size_t(512) << 20;
  static constexpr uint16_t kMaxChannels = 256;
  static constexpr uint32_t kMaxSampleRate = 1'000'000;
  static constexpr size_t kHeaderBytes = 44;

  // Decodes a whole WAV file image into float samples; false with an error text when the bytes are
  // not a well-formed WAV file of a supported layout (out is then left empty).
  static bool decode(const uint8_t* data, size_t size, WavAudio* out, std::string* error);

  // Reads and decodes the regular file at path, never through a symbolic link and only when it
  // holds at most max_bytes; false with an error text.
  static bool read(const std::string& path, WavAudio* out, std::string* error, size_t max_bytes = kMaxFileBytes);

  // The 44-byte header of a file in format whose audio data holds data_bytes.
  static std::vector<uint8_t> header(const WavFormat& format, uint32_t data_bytes);

  // Appends count samples converted to the layout (integers are clamped to full scale and rounded).
  static void encode_samples(WavSampleFormat layout, const float* samples, size_t count, std::vector<uint8_t>* out);

  // A whole file image holding frames of interleaved samples in format.
  static std::vector<uint8_t> encode(const WavFormat& format, const float* samples, size_t frames);

  // Largest number of audio data bytes a file in format can hold (the RIFF size is 32 bits).
  static uint32_t max_data_bytes(const WavFormat& format);
};

}  // namespace kel::halhost
