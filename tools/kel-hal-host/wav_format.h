#pragma once
// The sample layouts a WAV file of this tool may hold, and the format of one file.
#include <cstdint>

namespace kel::halhost {

enum class WavSampleFormat : uint8_t { kPcm16, kPcm24, kFloat32 };

struct WavFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  WavSampleFormat sample_format = WavSampleFormat::kFloat32;
};

// Bytes of one sample in the given layout.
constexpr uint32_t wav_bytes_per_sample(WavSampleFormat f) {
  return f == WavSampleFormat::kPcm16 ? 2u : f == WavSampleFormat::kPcm24 ? 3u : 4u;
}

}  // namespace kel::halhost
