/*
 * Checks the audio datagram, a 32-byte little-endian header followed by 32-bit float samples,
 * against bytes written out by hand. One hand-built header serves the writer test and, with single
 * fields patched at their offsets, most parser tests. A table of golden datagrams is then used in
 * both directions: the parser must recover the listed fields from the bytes, and the packetizer
 * must produce the same bytes from a source block. An error shared by writer and parser therefore
 * can't hide.
 */
#include "common/wire/audio_datagram.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/wire/audio_packetizer.h"
#include "tests/common/wire_test_bytes.h"

namespace kel::driver {
namespace {

using kel::test::float_bits;
using kel::test::from_hex;
using kel::test::put_le;

// A KEL2 header of 4 channels x 2 frames, built by hand from the wire layout.
std::vector<uint8_t> hand_built_header() {
  // Values are little-endian, so the magic stands in reverse. The tests patch fields by offset:
  // magic at 0, timestamp at 8, flags at 21, channels at 22, frames at 24 and total at 28. Samples
  // begin at 32. The distinct bytes in sequence and timestamp expose a wrong byte order.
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

// Holds the same values as hand_built_header(), so a change to one needs the same change in the
// other.
AudioDatagramHeader sample_header() {
  AudioDatagramHeader h{};
  h.magic = kAudioMagicKel2;
  h.sequence = 0x01020304;
  h.timestamp_ns = 0x1122334455667788ull;
  h.sample_rate = 48000;
  h.version = 2;
  // Together these three flags give the 0x0D of the hand-built header.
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
  // Sample i has the value i + 0.5, so the eighth, at byte 32 + 4 * 7 = 60, reads 7.5. Distinct
  // values would reveal a wrong offset or stride.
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
  // The total is read from the datagram and not from its header, because the parser replaces a
  // zero there, as a later test shows.
  EXPECT_EQ(a.total_channels, 80);
  EXPECT_EQ(a.header.sender_mtu, 1500);
  EXPECT_TRUE(a.frame_major());
  ASSERT_EQ(a.sample_count, 8u);
  EXPECT_EQ(a.sample(7), 7.5f);
  // The samples are a view into the input buffer, not a copy, so the buffer must outlive the
  // parsed datagram.
  EXPECT_EQ(a.samples, d.data() + 32);
}

TEST(AudioDatagram, Ker1MagicIsTheSameFormat) {
  std::vector<uint8_t> d = hand_built_header();
  // On the wire the magic runs backwards, so these four bytes spell KER1. The rest of the header
  // stays as it was.
  d[0] = '1';
  d[1] = 'R';
  d[2] = 'E';
  d[3] = 'K';
  // 4 channels x 2 frames are 8 samples of 4 bytes, which makes a datagram of 64 bytes.
  d.resize(32 + 4 * 8);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.magic, kAudioMagicKer1);
  EXPECT_EQ(a.header.channels, 4);
}

TEST(AudioDatagram, ZeroTotalChannelsReadsAsChannels) {
  std::vector<uint8_t> d = hand_built_header();
  // Offset 28 is the total channel count. With zero there, the parsed total falls back to the 4
  // channels that the datagram itself carries.
  put_le(d, 28, 0, 2);
  d.resize(32 + 4 * 8);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.total_channels, 4);
}

TEST(AudioDatagram, RejectsBadInputWithItsReason) {
  std::vector<uint8_t> good = hand_built_header();
  // The valid starting point of 64 bytes. Each case below spoils one thing, so the status can be
  // traced to it.
  good.resize(32 + 4 * 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AudioParseStatus expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, AudioParseStatus::TooShort});
  // One byte less than the header needs.
  cases.push_back({"31 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31),
                   AudioParseStatus::TooShort});
  {
    auto b = good;
    b[0] = 'X';
    cases.push_back({"other magic", b, AudioParseStatus::NotAudio});
  }
  {
    auto b = good;  // KEL_ is a status datagram, not audio
    // The first byte on the wire is the last letter of the magic, so this one change turns KEL2
    // into KEL_.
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
  // Only the last byte is cut, leaving 63 of the 64 needed. A sample that is partly there already
  // makes the datagram truncated.
  cases.push_back({"one sample short", std::vector<uint8_t>(good.begin(), good.end() - 1),
                   AudioParseStatus::Truncated});
  {
    auto b = good;  // 65535 x 65535 samples announced in a 64-byte datagram
    // The announced samples would take about 17 GB, a length that doesn't fit in 32 bits. A size
    // calculation that wrapped round could let such a datagram through.
    put_le(b, 22, 0xFFFF, 2);
    put_le(b, 24, 0xFFFF, 2);
    cases.push_back({"huge announcement", b, AudioParseStatus::Truncated});
  }
  for (const Case& c : cases) {
    AudioDatagram a{};
    EXPECT_EQ(parse_audio_datagram(c.bytes.data(), c.bytes.size(), &a), c.expected) << c.name;
  }
  // A null buffer is reported as too short even with a length of 100, and the null output pointer
  // is not touched.
  EXPECT_EQ(parse_audio_datagram(nullptr, 100, nullptr), AudioParseStatus::TooShort);
}

TEST(AudioDatagram, TrailingBytesAfterTheSamplesAreIgnored) {
  std::vector<uint8_t> d = hand_built_header();
  d.resize(32 + 4 * 8 + 100, 0xEE);
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  // The count comes from channels x frames in the header, not from the length received, so the 100
  // extra bytes add no samples.
  EXPECT_EQ(a.sample_count, 8u);
}

TEST(AudioDatagram, TimingOnlyNeedsATimestamp) {
  std::vector<uint8_t> d = hand_built_header();
  d.resize(32 + 4 * 8);
  // Replaces the whole flags byte, so the other flags are gone while the timestamp stays set.
  d[21] = FLAG_TIMING_ONLY;
  AudioDatagram a{};
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_TRUE(a.timing_only());
  // Clearing the 8 timestamp bytes keeps the datagram valid but takes away its timing-only
  // standing, although the flag is still set.
  put_le(d, 8, 0, 8);
  ASSERT_EQ(parse_audio_datagram(d.data(), d.size(), &a), AudioParseStatus::Ok);
  EXPECT_FALSE(a.timing_only());
}

// Golden datagrams written out in hex from the wire layout, with the fields they carry and the
// block the packetizer makes them from.
struct GoldenAudio {
  const char* name;
  std::string_view hex;
  uint32_t magic;
  uint32_t sequence;
  uint64_t timestamp_ns;
  uint32_t sample_rate;
  uint8_t flags;
  uint16_t channels, frames, first_channel, total_channels, mtu;
  std::vector<float> payload;  // in wire order
  // The source block: layout, samples in that layout, extra flags, magic, and which of the
  // block's datagrams the fixture is.
  uint8_t layout;
  std::vector<float> block;
  uint8_t extra_flags;
  // The rows that expect KEL2 leave this at 0, so the packetizer has to fill in that magic by
  // itself. The KER1 row names its own.
  uint32_t source_magic;
  size_t datagram_index;
};

const std::vector<GoldenAudio>& golden_audio() {
  // In the first row the interleaved block 0.25, -0.5, 1, -1 goes out channel by channel as 0.25,
  // 1, -0.5, -1. In the second, datagram index 1 begins at channel 4, so it takes the last two of
  // each frame's six samples: 0.5 and 0.75, then -0.25 and 1.5. On the wire that is 0.5, -0.25,
  // 0.75, 1.5.
  static const std::vector<GoldenAudio> rows = {
      {"bridge without PTP: channel-major, no timestamp",
       "324c454b 01000000 0000000000000000 80bb0000 02 00 0200 0200 0000 0200 dc05"
       " 0000803e 0000803f 000000bf 000080bf",
       kAudioMagicKel2, 1, 0, 48000, 0x00, 2, 2, 0, 2, 1500, {0.25f, 1.0f, -0.5f, -1.0f},
       kLayoutInterleaved, {0.25f, -0.5f, 1.0f, -1.0f}, 0x00, 0, 0},
      {"bridge with PTP: channel-major, timestamp valid, last slice of six channels",
       "324c454b 04030201 8877665544332211 00770100 02 04 0200 0200 0400 0600 6400"
       " 0000003f 000080be 0000403f 0000c03f",
       kAudioMagicKel2, 0x01020304, 0x1122334455667788ull, 96000, 0x04, 2, 2, 4, 6, 100,
       {0.5f, -0.25f, 0.75f, 1.5f}, kLayoutInterleaved,
       {0, 0, 0, 0, 0.5f, 0.75f, 0, 0, 0, 0, -0.25f, 1.5f}, 0x04, 0, 1},
      {"KER1 channel-major with media time",
       "3152454b 2a000000 efcdab8967452301 44ac0000 02 0c 0100 0300 0000 0100 dc05"
       " 000000c0 00000040 0000803e",
       kAudioMagicKer1, 42, 0x0123456789ABCDEFull, 44100, 0x0C, 1, 3, 0, 1, 1500,
       {-2.0f, 2.0f, 0.25f}, kLayoutInterleaved, {-2.0f, 2.0f, 0.25f}, 0x0C, kAudioMagicKer1, 0},
      {"stagebox timestamp mode 0: frame-major, no timestamp",
       "324c454b ffffffff 0000000000000000 80bb0000 02 01 0200 0200 0000 0200 dc05"
       " 0000803e 000000bf 0000803f 000080bf",
       kAudioMagicKel2, 0xFFFFFFFFu, 0, 48000, 0x01, 2, 2, 0, 2, 1500, {0.25f, -0.5f, 1.0f, -1.0f},
       kLayoutPlanar, {0.25f, 1.0f, -0.5f, -1.0f}, 0x01, 0, 0},
      {"stagebox timestamp mode 1: frame-major, host time",
       "324c454b 00010000 0010a5d4e8000000 00770100 02 05 0300 0100 0000 0300 dc05"
       " 0000c03f 000000bf 00000000",
       kAudioMagicKel2, 256, 1'000'000'000'000ull, 96000, 0x05, 3, 1, 0, 3, 1500,
       {1.5f, -0.5f, 0.0f}, kLayoutPlanar, {1.5f, -0.5f, 0.0f}, 0x05, 0, 0},
      {"stagebox timestamp mode 2: frame-major, media time",
       "324c454b 07000000 00e40b5402000000 80bb0000 02 0d 0200 0200 0000 0200 dc05"
       " 0000003f 0000c03f 000080be 00000040",
       kAudioMagicKel2, 7, 10'000'000'000ull, 48000, 0x0D, 2, 2, 0, 2, 1500,
       {0.5f, 1.5f, -0.25f, 2.0f}, kLayoutPlanar, {0.5f, -0.25f, 1.5f, 2.0f}, 0x0D, 0, 0},
  };
  return rows;
}

TEST(AudioDatagram, GoldenDatagramsParseBackToTheirFields) {
  for (const GoldenAudio& g : golden_audio()) {
    const std::vector<uint8_t> bytes = from_hex(g.hex);
    // Compares the hex with the length that its channels and frames call for, so a slip in a
    // fixture shows up before the parser is blamed.
    ASSERT_EQ(bytes.size(), audio_datagram_length(g.channels, g.frames)) << g.name;
    AudioDatagram a{};
    ASSERT_EQ(parse_audio_datagram(bytes.data(), bytes.size(), &a), AudioParseStatus::Ok) << g.name;
    EXPECT_EQ(a.header.magic, g.magic) << g.name;
    EXPECT_EQ(a.header.sequence, g.sequence) << g.name;
    EXPECT_EQ(a.header.timestamp_ns, g.timestamp_ns) << g.name;
    EXPECT_EQ(a.header.sample_rate, g.sample_rate) << g.name;
    EXPECT_EQ(a.header.version, 2) << g.name;
    EXPECT_EQ(a.header.flags, g.flags) << g.name;
    EXPECT_EQ(a.header.channels, g.channels) << g.name;
    EXPECT_EQ(a.header.frames, g.frames) << g.name;
    EXPECT_EQ(a.header.first_channel, g.first_channel) << g.name;
    EXPECT_EQ(a.total_channels, g.total_channels) << g.name;
    EXPECT_EQ(a.header.sender_mtu, g.mtu) << g.name;
    // The accessor must agree with the flag bit, for rows of both orders.
    EXPECT_EQ(a.frame_major(), (g.flags & FLAG_FRAME_MAJOR) != 0) << g.name;
    EXPECT_FALSE(a.timing_only()) << g.name;
    ASSERT_EQ(a.sample_count, g.payload.size()) << g.name;
    // Samples are compared by their bits, so a zero with the wrong sign would not pass as equal.
    for (size_t i = 0; i < g.payload.size(); ++i)
      EXPECT_EQ(float_bits(a.sample(i)), float_bits(g.payload[i])) << g.name << " sample " << i;
  }
}

TEST(AudioDatagram, PacketizerWritesTheGoldenDatagrams) {
  for (const GoldenAudio& g : golden_audio()) {
    // The first channel is not handed over. The packetizer works it out while slicing, and the
    // byte comparison below checks it.
    AudioBlockSource src;
    src.samples = g.block.data();
    src.layout = g.layout;
    src.magic = g.source_magic;
    src.total_channels = g.total_channels;
    src.frames = g.frames;
    src.mtu = g.mtu;
    src.sequence = g.sequence;
    src.sample_rate = g.sample_rate;
    src.timestamp_ns = g.timestamp_ns;
    src.extra_flags = g.extra_flags;
    std::vector<std::vector<uint8_t>> sent;
    uint8_t buffer[kDatagramBufferSize];
    packetize_audio(src, buffer, sizeof buffer, [&](const uint8_t* d, size_t n, uint16_t, uint16_t) {
      // The bytes are copied because the pointer need not stay valid after the callback returns.
      sent.emplace_back(d, d + n);
    });
    // Stops the test before the index below could run past the datagrams that were sent.
    ASSERT_GT(sent.size(), g.datagram_index) << g.name;
    // The comparison covers header and samples together, so one wrong field or sample order is
    // enough to fail.
    EXPECT_EQ(sent[g.datagram_index], from_hex(g.hex)) << g.name;
  }
}

}  // namespace
}  // namespace kel::driver
