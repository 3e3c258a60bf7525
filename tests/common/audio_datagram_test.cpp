#include "common/wire/audio_datagram.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::float_bits;
using kel::test::put_le;

// A KEL2 header of 4 channels x 2 frames, built by hand from the wire layout.
std::vector<uint8_t> hand_built_header() {
  return {'2', 'L', 'E', 'K',                             // magic KEL2
          0x04, 0x03, 0x02, 0x01,                         // sequence 0x01020304
          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // timestamp 0x1122334455667788
          0x80, 0xBB, 0x00, 0x00,                         // 48000 Hz
          0x02,                                           // version
          0x0D,                                           // flags
          0x04, 0x00,                                     // channels 4
          0x02, 0x00,                                     // frames 2
          0x08, 0x00,                                     // first channel 8
          0x50, 0x00,                                     // total 80
          0xDC, 0x05};                                    // mtu 1500
}

AudioDatagramHeader sample_header() {
  AudioDatagramHeader h{};
  h.magic = kAudioMagicKel2;
  h.sequence = 0x01020304;
  h.timestamp_ns = 0x1122334455667788ull;
  h.sample_rate = 48000;
  h.version = 2;
  h.flags = FLAG_FRAME_MAJOR | FLAG_TIMESTAMP_VALID | FLAG_MEDIA_TIME;
  h.channels = 4;
  h.frames = 2;
  h.first_channel = 8;
  h.total_channels = 80;
  h.sender_mtu = 1500;
  return h;
}

TEST(AudioDatagram, HeaderIsWrittenByteForByte) {
  uint8_t out[32];
  write_audio_header(sample_header(), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), hand_built_header());
}

TEST(AudioDatagram, HandBuiltDatagramParsesBackToItsFields) {
  std::vector<uint8_t> d = hand_built_header();
  for (int i = 0; i < 8; ++i) put_le(d, 32 + 4 * i, float_bits(float(i) + 0.5f), 4);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.magic, kAudioMagicKel2);
  EXPECT_EQ(a.header.sequence, 0x01020304u);
  EXPECT_EQ(a.header.timestamp_ns, 0x1122334455667788ull);
  EXPECT_EQ(a.header.sample_rate, 48000u);
  EXPECT_EQ(a.header.version, 2);
  EXPECT_EQ(a.header.channels, 4);
  EXPECT_EQ(a.header.frames, 2);
  EXPECT_EQ(a.header.first_channel, 8);
  EXPECT_EQ(a.total_channels, 80);
  EXPECT_EQ(a.header.sender_mtu, 1500);
  EXPECT_TRUE(a.frame_major());
  ASSERT_EQ(a.sample_count, 8u);
  EXPECT_EQ(a.sample(7), 7.5f);
  EXPECT_EQ(a.samples, d.data() + 32);
}

TEST(AudioDatagram, Ker1MagicIsTheSameFormat) {
  std::vector<uint8_t> d = hand_built_header();
  d[0] = '1';
  d[1] = 'R';
  d[2] = 'E';
  d[3] = 'K';
  d.resize(32 + 4 * 8);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.magic, kAudioMagicKer1);
  EXPECT_EQ(a.header.channels, 4);
}

TEST(AudioDatagram, ZeroTotalChannelsReadsAsChannels) {
  std::vector<uint8_t> d = hand_built_header();
  put_le(d, 28, 0, 2);
  d.resize(32 + 4 * 8);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.total_channels, 4);
}

TEST(AudioDatagram, RejectsBadInputWithItsReason) {
  std::vector<uint8_t> good = hand_built_header();
  good.resize(32 + 4 * 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AudioParseStatus expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, AudioParseStatus::TooShort});
  cases.push_back({"31 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31),
                   AudioParseStatus::TooShort});
  {
    auto b = good;
    b[0] = 'X';
    cases.push_back({"other magic", b, AudioParseStatus::NotAudio});
  }
  {
    auto b = good;  // KEL_ is a status datagram, not audio
    b[0] = '_';
    cases.push_back({"status magic", b, AudioParseStatus::NotAudio});
  }
  {
    auto b = good;
    put_le(b, 22, 0, 2);
    cases.push_back({"no channels", b, AudioParseStatus::Empty});
  }
  {
    auto b = good;
    put_le(b, 24, 0, 2);
    cases.push_back({"no frames", b, AudioParseStatus::Empty});
  }
  cases.push_back({"one sample short", std::vector<uint8_t>(good.begin(), good.end() - 1),
                   AudioParseStatus::Truncated});
  {
    auto b = good;  // 65535 x 65535 samples announced in a 64-byte datagram
    put_le(b, 22, 0xFFFF, 2);
    put_le(b, 24, 0xFFFF, 2);
    cases.push_back({"huge announcement", b, AudioParseStatus::Truncated});
  }
  for (const Case& c : cases) {
    AudioDatagram a{};
    EXPECT_EQ(parse_audio_datagram(c.bytes.data(), c.bytes.size(), &a), c.expected) << c.name;
  }
  EXPECT_EQ(parse_audio_datagram(nullptr, 100, nullptr), AudioParseStatus::TooShort);
}

TEST(AudioDatagram, TrailingBytesAfterTheSamplesAreIgnored) {
  std::vector<uint8_t> d = hand_built_header();
  d.resize(32 + 4 * 8 + 100, 0xEE);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.sample_count, 8u);
}

TEST(AudioDatagram, TimingOnlyNeedsATimestamp) {
  std::vector<uint8_t> d = hand_built_header();
  d.resize(32 + 4 * 8);
  d[21] = FLAG_TIMING_ONLY;
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_TRUE(a.timing_only());
  put_le(d, 8, 0, 8);
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_FALSE(a.timing_only());
}

}  // namespace
}  // namespace kel::driver
