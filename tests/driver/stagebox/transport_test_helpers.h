#pragma once
// What the tests of a stagebox transport's parts share: the addresses of the fake LAN, the bytes of
// announcements and owner statuses, frame patterns and the reassembly of sent audio, and transmit
// clock functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/stagebox_status.h"
#include "tests/driver/stagebox/transport_test_support.h"

namespace kel::test {

inline const uint32_t kTransportBox = ip(10, 0, 0, 9);
inline const uint32_t kTransportHost = ip(10, 0, 0, 2);

// The announcement bytes of a DirectHost name, laid out by hand.
inline std::vector<uint8_t> announce_bytes(const std::string& name, uint16_t port) {
  std::vector<uint8_t> b(77, 0);
  b[0] = 0x21, b[1] = 0x4C, b[2] = 0x45, b[3] = 0x4B;
  b[4] = 5;
  b[5] = uint8_t(port >> 8), b[6] = uint8_t(port);
  b[7] = uint8_t(port >> 8), b[8] = uint8_t(port);
  std::memcpy(b.data() + 13, name.data(), name.size());
  return b;
}

inline driver::StageboxStatusContent owned_by(uint32_t address, uint16_t port, uint8_t state, uint32_t uid) {
  driver::StageboxStatusContent c;
  c.data_port = 6138;
  c.owner_address = address;
  c.owner_port = port;
  c.owner_state = state;
  c.owner_uid = uid;
  return c;
}

inline std::vector<float> frames_of(size_t frames, uint32_t channels, float base = 0.0f) {
  std::vector<float> v(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = base + float(f) + float(c) / 100.0f;
  return v;
}

// The frame of a 32-frame block that a gap's frame j repeats: the block played forwards and back.
inline size_t mirrored_frame_of_32(size_t j) {
  const size_t q = j % 64;
  return q < 32 ? 31 - q : q - 32;
}

// Frame 0 of the block written after a gap of gap_frames fades in from the repeated block (last):
// the first of 17 steps.
inline void expect_fades_in_from(const std::vector<float>& next, const std::vector<float>& plain,
                                 const std::vector<float>& last, size_t gap_frames, uint32_t channels) {
  const float w = 1.0f / 17.0f;
  const size_t m = mirrored_frame_of_32(gap_frames);
  for (uint32_t c = 0; c < channels; ++c)
    EXPECT_FLOAT_EQ(next[c], plain[c] * w + last[m * channels + c] * (1.0f - w)) << c;
}

// The samples of the KEL2 datagrams in sent, put back into frames x channels (frame-major payloads).
inline std::vector<float> reassemble(const std::vector<Sent>& sent, uint32_t channels, uint32_t frames) {
  std::vector<float> out(size_t(frames) * channels, NAN);
  for (const Sent& s : sent) {
    driver::AudioDatagram a;
    if (driver::parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a) != driver::AudioParseStatus::Ok) continue;
    for (uint16_t f = 0; f < a.header.frames; ++f)
      for (uint16_t c = 0; c < a.header.channels; ++c)
        out[size_t(f) * channels + a.header.first_channel + c] = a.sample(size_t(f) * a.header.channels + c);
  }
  return out;
}

inline std::vector<Sent> only_audio(const std::vector<Sent>& sent) {
  std::vector<Sent> out;
  for (const Sent& s : sent)
    if (s.bytes.size() >= 4 && std::memcmp(s.bytes.data(), "2LEK", 4) == 0) out.push_back(s);
  return out;
}

// Transmit clock functions over a uint64_t context.
inline uint64_t stamp_once(void* context) { return *static_cast<const uint64_t*>(context); }
inline uint64_t stamp_twice(void* context) { return 2 * *static_cast<const uint64_t*>(context); }
inline bool always_ready(void*) { return true; }

}  // namespace kel::test
