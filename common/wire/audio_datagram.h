#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kel::driver {

static_assert(std::endian::native == std::endian::little,
              "wire records are copied as little-endian host records");

// Magic of every audio datagram this system sends (wire bytes "2LEK").
inline constexpr uint32_t kAudioMagicKel2 = 0x4B454C32;
// Older magic that receivers accept as the same format (wire bytes "1REK").
inline constexpr uint32_t kAudioMagicKer1 = 0x4B455231;
inline constexpr uint8_t kAudioDatagramVersion = 2;
inline constexpr size_t kAudioHeaderSize = 32;

// Samples are frame-major (frame f, slice channel c at f * channels + c); clear: channel-major.
inline constexpr uint8_t FLAG_FRAME_MAJOR = 0x01;
// With a non-zero timestamp the datagram carries timing only.
inline constexpr uint8_t FLAG_TIMING_ONLY = 0x02;
// timestamp_ns holds a valid media-clock time.
inline constexpr uint8_t FLAG_TIMESTAMP_VALID = 0x04;
// timestamp_ns was taken from the media clock.
inline constexpr uint8_t FLAG_MEDIA_TIME = 0x08;

// The 32-byte header in front of the 32-bit float samples of an audio datagram.
struct AudioDatagramHeader {
  uint32_t magic;
  uint32_t sequence;
  uint64_t timestamp_ns;
  uint32_t sample_rate;
  uint8_t version;
  uint8_t flags;
  uint16_t channels;
  uint16_t frames;
  uint16_t first_channel;
  uint16_t total_channels;
  uint16_t sender_mtu;
};

static_assert(sizeof(AudioDatagramHeader) == kAudioHeaderSize);
static_assert(offsetof(AudioDatagramHeader, sequence) == 4);
static_assert(offsetof(AudioDatagramHeader, timestamp_ns) == 8);
static_assert(offsetof(AudioDatagramHeader, sample_rate) == 16);
static_assert(offsetof(AudioDatagramHeader, version) == 20);
static_assert(offsetof(AudioDatagramHeader, flags) == 21);
static_assert(offsetof(AudioDatagramHeader, channels) == 22);
static_assert(offsetof(AudioDatagramHeader, frames) == 24);
static_assert(offsetof(AudioDatagramHeader, first_channel) == 26);
static_assert(offsetof(AudioDatagramHeader, total_channels) == 28);
static_assert(offsetof(AudioDatagramHeader, sender_mtu) == 30);

// A received audio datagram: its header and a view of the samples inside the caller's bytes.
struct AudioDatagram {
  AudioDatagramHeader header;
  uint16_t total_channels;  // the header's total_channels, or channels when that is 0
  const uint8_t* samples;   // payload inside the datagram; valid while the datagram is
  size_t sample_count;      // channels * frames

  // Sample i of the payload as stored (bit for bit); i must be below sample_count.
  float sample(size_t i) const {
    float v;
    std::memcpy(&v, samples + 4 * i, sizeof v);
    return v;
  }
  bool frame_major() const { return (header.flags & FLAG_FRAME_MAJOR) != 0; }
  bool timing_only() const {
    return (header.flags & FLAG_TIMING_ONLY) != 0 && header.timestamp_ns != 0;
  }
};

enum class AudioParseStatus : uint8_t {
  Ok,
  TooShort,   // null or shorter than the header
  NotAudio,   // magic neither KEL2 nor KER1
  Empty,      // channels or frames is 0
  Truncated,  // shorter than the header announces
};

// True for the two magics receivers accept.
constexpr bool is_audio_magic(uint32_t magic) {
  return magic == kAudioMagicKel2 || magic == kAudioMagicKer1;
}

// Bytes of a datagram carrying channels x frames samples: 32 + 4 * channels * frames.
constexpr size_t audio_datagram_length(uint16_t channels, uint16_t frames) {
  return kAudioHeaderSize + size_t{4} * channels * frames;
}

// Writes the header's 32 bytes to out.
void write_audio_header(const AudioDatagramHeader& header, uint8_t* out);

// Checks and views a received datagram; fills out only on Ok. Trailing bytes after the
// announced samples are ignored. Never reads past data + length.
AudioParseStatus parse_audio_datagram(const uint8_t* data, size_t length, AudioDatagram* out);

}  // namespace kel::driver
