#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wire/audio_datagram.h"
#include "common/wire/send_step.h"

namespace kel::driver {

inline constexpr uint8_t kLayoutInterleaved = 0;  // frame after frame, total_channels per frame
inline constexpr uint8_t kLayoutPlanar = 1;       // channel after channel, frames per channel
// Datagram buffer size both senders hand the packetizer.
inline constexpr size_t kDatagramBufferSize = 9000;

// One block of audio to be cut into datagrams; caller-owned and read only.
struct AudioBlockSource {
  const float* samples = nullptr;  // total_channels * frames floats; null sends nothing
  uint8_t layout = kLayoutInterleaved;
  uint32_t magic = 0;  // 0 selects KEL2
  uint16_t total_channels = 0;
  uint16_t frames = 0;
  uint16_t mtu = 0;
  uint32_t sequence = 0;
  uint32_t sample_rate = 0;
  uint64_t timestamp_ns = 0;
  uint8_t extra_flags = 0;  // ORed into the flags byte
};

// Channels per datagram for an MTU and a block size: the largest power of two not above
// min((mtu - 60) / (frames * 4), 32); 0 when no datagram fits (or frames is 0).
uint16_t channels_per_datagram(uint16_t mtu, uint16_t frames);

// Cuts the block into datagrams built one after another in out (capacity bytes) and hands each
// to send before building the next; the payload is channel-major for an interleaved source and
// frame-major for a planar one. Stops at the first datagram that does not fit capacity.
// Allocates nothing. Returns the number of datagrams handed to send (0 when nothing was sent).
size_t packetize_audio(const AudioBlockSource& source, uint8_t* out, size_t capacity,
                       SendStep send);

// The same, but each datagram is built right after the one before it, so that all of them stay in
// out (capacity bytes for them all) to be sent together; stops at the first that does not fit or
// is longer than datagram_limit.
size_t packetize_audio_one_after_another(const AudioBlockSource& source, uint8_t* out, size_t capacity,
                                         size_t datagram_limit, SendStep send);

}  // namespace kel::driver
