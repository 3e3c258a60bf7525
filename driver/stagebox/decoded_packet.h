#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wire/audio_datagram.h"

namespace kel::net {

// One decoded KEL2 or KER1 audio datagram as the stagebox receive path hands it to the input playout.
// samples points into the datagram (channels x frames little-endian f32, possibly unaligned: read it
// through memcpy) and is valid only during the call that receives the record.
struct DecodedPacket {
  static constexpr uint8_t kFlagFrameMajor = 0x01;
  static constexpr uint8_t kFlagTimestampValid = 0x04;

  uint32_t sequence = 0;
  uint16_t channels = 0;        // channels in this datagram (never 0)
  uint16_t total_channels = 0;  // channels of the whole block; the datagram's 0 reads as channels
  uint16_t frames = 0;          // frames of the block (never 0)
  uint16_t first_channel = 0;
  uint32_t sample_rate = 0;  // as sent, 0 allowed
  uint16_t sender_mtu = 0;
  uint8_t version = 0;
  uint8_t flags = 0;  // 0x01 frame-major samples, else channel-major; 0x04 timestamp valid
  bool has_timestamp = false;
  uint8_t reserved[3] = {0, 0, 0};
  uint64_t timestamp_ns = 0;  // media-clock time, 0 = none
  const float* samples = nullptr;
  uint64_t sample_count = 0;  // channels x frames
  bool valid = false;         // true for a decoded packet

  bool frame_major() const { return (flags & kFlagFrameMajor) != 0; }
};

static_assert(offsetof(DecodedPacket, sequence) == 0 && offsetof(DecodedPacket, channels) == 4 &&
              offsetof(DecodedPacket, total_channels) == 6 && offsetof(DecodedPacket, frames) == 8 &&
              offsetof(DecodedPacket, first_channel) == 10 && offsetof(DecodedPacket, sample_rate) == 12 &&
              offsetof(DecodedPacket, sender_mtu) == 16 && offsetof(DecodedPacket, version) == 18 &&
              offsetof(DecodedPacket, flags) == 19 && offsetof(DecodedPacket, has_timestamp) == 20 &&
              offsetof(DecodedPacket, timestamp_ns) == 24 && offsetof(DecodedPacket, samples) == 32 &&
              offsetof(DecodedPacket, sample_count) == 40 && offsetof(DecodedPacket, valid) == 48);

// Fills the record the input playout takes for a parsed audio datagram (samples points into its
// bytes). It writes the caller's record in place: a record built elsewhere and copied over costs the
// receive path a stalled copy per datagram.
inline void decode_packet(const kel::driver::AudioDatagram& audio, DecodedPacket& packet) {
  const kel::driver::AudioDatagramHeader& h = audio.header;
  packet = DecodedPacket{};
  packet.sequence = h.sequence;
  packet.channels = h.channels;
  packet.total_channels = audio.total_channels;
  packet.frames = h.frames;
  packet.first_channel = h.first_channel;
  packet.sample_rate = h.sample_rate;
  packet.sender_mtu = h.sender_mtu;
  packet.version = h.version;
  packet.flags = h.flags;
  packet.has_timestamp = (h.flags & kel::driver::FLAG_TIMESTAMP_VALID) != 0;
  packet.timestamp_ns = h.timestamp_ns;
  packet.samples = reinterpret_cast<const float*>(audio.samples);
  packet.sample_count = audio.sample_count;
  packet.valid = true;
}

}  // namespace kel::net
