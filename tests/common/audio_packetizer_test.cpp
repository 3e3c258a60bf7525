/*
 * Exercises the code that cuts a block of float samples into audio datagrams, each carrying a run
 * of adjacent channels for the block's full frame count. A typical test fills an AudioBlockSource,
 * runs it through packetize(), which gathers the datagrams handed to the callback, and compares
 * slice widths, header bytes at fixed offsets and payload samples with worked-out values. The
 * payload order is the transpose of the source order: interleaved input gives channel-major
 * datagrams, planar input gives frame-major ones. The last tests cover the variant that builds the
 * datagrams side by side in one buffer.
 */
#include "common/wire/audio_packetizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/common/wire_test_bytes.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using kel::test::float_bits;
using kel::test::get_le;
using kel::test::put_le;

// One datagram as the callback reported it. The two channel numbers come from the callback
// arguments and not from the header, so a test can check one against the other.
struct Sent {
  std::vector<uint8_t> bytes;
  uint16_t first_channel;
  uint16_t channels;
};

// Copies the bytes inside the callback because the packetizer builds each slice in the same
// buffer: with a capacity of 1056, slices of 1056 and 544 bytes both come out, the second over the
// first. An empty result means nothing was sent.
std::vector<Sent> packetize(const AudioBlockSource& src, size_t capacity = kDatagramBufferSize) {
  std::vector<Sent> sent;
  std::vector<uint8_t> buffer(capacity);
  packetize_audio(src, buffer.data(), capacity,
                  [&](const uint8_t* d, size_t n, uint16_t first, uint16_t count) {
                    sent.push_back({std::vector<uint8_t>(d, d + n), first, count});
                  });
  return sent;
}

// Sample value that names its channel and frame.
float value(size_t channel, size_t frame) { return float(channel * 1000 + frame); }

// Index f * channels + c puts the channels of one frame side by side: with 2 channels, channel 1
// of frame 3 is at index 7 and holds 1003. Values stay unique up to 1000 frames; beyond that,
// channel 0 at frame 1000 would equal channel 1 at frame 0.
std::vector<float> interleaved_block(size_t channels, size_t frames) {
  std::vector<float> s(channels * frames);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c) s[f * channels + c] = value(c, f);
  return s;
}

// Keeps each channel contiguous: with 64 frames, channel 1 of frame 3 sits at index 67 and holds
// 1003, the same value interleaved_block() gives that sample.
std::vector<float> planar_block(size_t channels, size_t frames) {
  std::vector<float> s(channels * frames);
  for (size_t c = 0; c < channels; ++c)
    for (size_t f = 0; f < frames; ++f) s[c * frames + f] = value(c, f);
  return s;
}

// Skips the 32-byte header and reads one little-endian 4-byte word. The index counts in payload
// order, so the caller must know whether the datagram is channel-major or frame-major.
float payload_sample(const Sent& s, size_t index) {
  const uint32_t bits = uint32_t(get_le(s.bytes.data() + 32 + 4 * index, 4));
  float f;
  // memcpy moves the bits over without a numeric conversion and without breaking the aliasing
  // rules.
  std::memcpy(&f, &bits, 4);
  return f;
}

// The expected width is (mtu - 60) / (4 * frames), rounded down to a power of two and capped at
// 32; 32 of the 60 bytes are the datagram header. At 1500 with 64 frames, 1440 / 256 gives 5,
// hence 4; at 9000 with 8 frames, 279 is capped to 32. An MTU of 60 or less, or zero frames, gives
// 0. The last row sits exactly on the steps: 124 - 60 = 64 bytes hold two channels of 8 frames.
TEST(AudioPacketizer, SliceWidthRule) {
  struct Case {
    uint16_t mtu, frames, width;
  } cases[] = {
      {1500, 64, 4},  {1500, 32, 8},  {1500, 16, 16}, {9100, 64, 32}, {9000, 8, 32},
      {59, 1, 0},     {60, 1, 0},     {64, 1, 1},     {68, 1, 2},     {72, 1, 2},
      {1500, 360, 1}, {1500, 361, 0}, {1500, 0, 0},   {0, 0, 0},      {65535, 65535, 0},
      {124, 8, 2},    {188, 8, 4},    {316, 8, 8},    {572, 8, 16},   {1084, 8, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channels_per_datagram(c.mtu, c.frames), c.width) << c.mtu << " / " << c.frames;
  }
}

// 80 channels at width 4 make 20 slices, each 32 + 4 * 4 * 64 = 1056 bytes long.
TEST(AudioPacketizer, EightyChannelsAtMtu1500GiveTwentySlicesOfFour) {
  const auto samples = interleaved_block(80, 64);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 80;
  src.frames = 64;
  src.mtu = 1500;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 20u);
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].bytes.size(), 1056u);
    EXPECT_EQ(sent[k].first_channel, 4 * k);
    EXPECT_EQ(sent[k].channels, 4);
    EXPECT_EQ(get_le(sent[k].bytes.data() + 26, 2), 4 * k);
    EXPECT_EQ(get_le(sent[k].bytes.data() + 28, 2), 80u);
  }
}

// Each row lists the widths in sending order, full slices first and the remainder last. For 40 x
// 128 at 9100, 9040 / 512 gives 17, rounded to 16, so the slices are 16, 16 and 8. At 9000 with 32
// frames 69 channels would fit, but the cap keeps the widths the same as with 64 frames.
TEST(AudioPacketizer, SliceWidthsAndLengthsFollowTheMtuAndBlockSize) {
  struct Case {
    const char* name;
    uint16_t channels, frames, mtu;
    std::vector<uint16_t> widths;
  };
  const std::vector<uint16_t> twenty_fours(20, 4);
  const Case cases[] = {
      {"80 x 64 at 1500", 80, 64, 1500, twenty_fours},
      {"18 x 64 at 1500", 18, 64, 1500, {4, 4, 4, 4, 2}},
      {"256 x 16 at 1500", 256, 16, 1500, std::vector<uint16_t>(16, 16)},
      {"18 x 64 at 576", 18, 64, 576, std::vector<uint16_t>(9, 2)},
      {"3 x 64 at 320: one channel each", 3, 64, 320, {1, 1, 1}},
      {"1 x 1 at 64", 1, 1, 64, {1}},
      {"80 x 64 at jumbo 9000", 80, 64, 9000, {32, 32, 16}},
      {"80 x 32 at jumbo 9000", 80, 32, 9000, {32, 32, 16}},
      {"40 x 128 at jumbo 9100", 40, 128, 9100, {16, 16, 8}},
      {"33 x 64 at 20000", 33, 64, 20000, {32, 1}},
  };
  for (const Case& c : cases) {
    const auto samples = interleaved_block(c.channels, c.frames);
    AudioBlockSource src;
    src.samples = samples.data();
    src.total_channels = c.channels;
    src.frames = c.frames;
    src.mtu = c.mtu;
    const auto sent = packetize(src);
    // Must be an ASSERT: the loop below indexes c.widths by slice number and would run past its
    // end if too many slices came out.
    ASSERT_EQ(sent.size(), c.widths.size()) << c.name;
    uint16_t first = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
      const uint16_t w = c.widths[k];
      EXPECT_EQ(sent[k].bytes.size(), 32u + 4u * w * c.frames) << c.name << " #" << k;
      EXPECT_EQ(sent[k].channels, w) << c.name << " #" << k;
      EXPECT_EQ(sent[k].first_channel, first) << c.name << " #" << k;
      // Little-endian 16-bit header fields: width of this slice at 22, its first channel at 26,
      // channels in the whole block at 28, MTU at 30.
      EXPECT_EQ(get_le(sent[k].bytes.data() + 22, 2), w) << c.name << " #" << k;
      EXPECT_EQ(get_le(sent[k].bytes.data() + 26, 2), first) << c.name << " #" << k;
      EXPECT_EQ(get_le(sent[k].bytes.data() + 28, 2), c.channels) << c.name << " #" << k;
      EXPECT_EQ(get_le(sent[k].bytes.data() + 30, 2), c.mtu) << c.name << " #" << k;
      // The next slice must start where this one ends, so a gap or an overlap shows up as a wrong
      // first channel.
      first = uint16_t(first + w);
    }
  }
}

// Six channels at width 4 give slices of 4 and 2. The short one is not padded to full width: it is
// 32 + 4 * 2 * 64 = 544 bytes long.
TEST(AudioPacketizer, LastSliceCarriesTheRemainingChannels) {
  const auto samples = interleaved_block(6, 64);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 6;
  src.frames = 64;
  src.mtu = 1500;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].channels, 2);
  EXPECT_EQ(sent[1].first_channel, 4);
  EXPECT_EQ(get_le(sent[1].bytes.data() + 22, 2), 2u);
  EXPECT_EQ(get_le(sent[1].bytes.data() + 26, 2), 4u);
  EXPECT_EQ(sent[1].bytes.size(), 32u + 4 * 2 * 64);
}

// The first two rows have a slice width of 0. In the third the width is 19940 / 512 = 38, capped
// to 32, which needs 32 + 4 * 32 * 128 = 16416 bytes; the packetizer does not narrow the slice to
// make it fit.
TEST(AudioPacketizer, NothingIsSentWhenNoDatagramFits) {
  struct Case {
    const char* name;
    uint16_t channels, mtu, frames;
  } cases[] = {
      {"mtu 59", 2, 59, 1},
      {"frames too many for the mtu", 2, 1500, 361},
      {"width 32 beyond the 9000-byte buffer", 32, 20000, 128},
  };
  for (const Case& c : cases) {
    std::vector<float> block(size_t(c.channels) * c.frames);
    AudioBlockSource src;
    src.samples = block.data();
    src.total_channels = c.channels;
    src.frames = c.frames;
    src.mtu = c.mtu;
    EXPECT_TRUE(packetize(src).empty()) << c.name;
  }
  const auto samples = interleaved_block(2, 128);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 2;
  src.frames = 128;
  src.mtu = 1500;
  uint8_t buf[64];
  const auto ignore = [](const uint8_t*, size_t, uint16_t, uint16_t) {};
  // The one slice of 2 channels by 128 frames is 1056 bytes and would fit the stated 9000, so the
  // 0 comes from the null buffer.
  EXPECT_EQ(packetize_audio(src, nullptr, 9000, ignore), 0u);
  src.total_channels = 0;
  EXPECT_EQ(packetize_audio(src, buf, sizeof buf, ignore), 0u);
  src.total_channels = 2;
  src.samples = nullptr;
  EXPECT_EQ(packetize_audio(src, buf, sizeof buf, ignore), 0u);
}

TEST(AudioPacketizer, StopsAtTheFirstSliceThatDoesNotFitTheBuffer) {
  // Slices of 1056 and 544 bytes: a 1000-byte buffer stops at the first, never sends the second.
  const auto samples = interleaved_block(6, 64);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 6;
  src.frames = 64;
  src.mtu = 1500;
  EXPECT_TRUE(packetize(src, 1000).empty());
  // A capacity equal to the largest slice is enough, although the two slices add up to 1600 bytes.
  EXPECT_EQ(packetize(src, 1056).size(), 2u);
}

// 9040 / 256 gives 35, rounded to 32, so 64 channels go out as two slices of 32 + 4 * 32 * 64 =
// 8224 bytes.
TEST(AudioPacketizer, Mtu9100With64FramesFitsTheBuffer) {
  const auto samples = interleaved_block(64, 64);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 64;
  src.frames = 64;
  src.mtu = 9100;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 8224u);
}

// Pins down the wire format. The four samples differ, so a swapped pair changes the result: the
// input order L0 R0 L1 R1 must become L0 L1 R0 R1.
TEST(AudioPacketizer, InterleavedTwoByTwoGivesOneChannelMajorDatagramByteForByte) {
  const float L0 = 0.25f, R0 = -0.5f, L1 = 1.0f, R1 = -1.0f;
  const float block[] = {L0, R0, L1, R1};
  AudioBlockSource src;
  src.samples = block;
  src.layout = kLayoutInterleaved;
  src.total_channels = 2;
  src.frames = 2;
  src.mtu = 1500;
  src.sequence = 7;
  src.sample_rate = 96000;
  src.timestamp_ns = 0x0102030405060708ull;
  src.extra_flags = FLAG_TIMESTAMP_VALID;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 1u);

  // Magic, sequence and the 8-byte timestamp fill the first 16 bytes, lowest byte first. Offset 21
  // holds the flags, 22 the slice width, 24 the frames, 26 the first channel, 28 the total and 30
  // the MTU, where 0xDC 0x05 is 1500. Samples start at 32.
  std::vector<uint8_t> expected = {'2', 'L', 'E', 'K', 7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
                                   0x00, 0x77, 0x01, 0x00,  // 96000
                                   2, 0x04, 2, 0, 2, 0, 0, 0, 2, 0, 0xDC, 0x05};
  put_le(expected, 32, float_bits(L0), 4);
  put_le(expected, 36, float_bits(L1), 4);
  put_le(expected, 40, float_bits(R0), 4);
  put_le(expected, 44, float_bits(R1), 4);
  EXPECT_EQ(sent[0].bytes, expected);
}

// The payload must run frame by frame, a0 b0 a1 b1. Byte 21 is the flags byte, where the caller's
// extra flag joins the mark for frame-major order.
TEST(AudioPacketizer, PlanarSourceGivesFrameMajorDatagramsWithExtraFlags) {
  const float a0 = 1.5f, a1 = 2.5f, b0 = 3.5f, b1 = 4.5f;
  const float block[] = {a0, a1, b0, b1};  // channel 0 then channel 1
  AudioBlockSource src;
  src.samples = block;
  src.layout = kLayoutPlanar;
  src.total_channels = 2;
  src.frames = 2;
  src.mtu = 1500;
  src.extra_flags = FLAG_MEDIA_TIME;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[21], 0x09);
  EXPECT_EQ(payload_sample(sent[0], 0), a0);
  EXPECT_EQ(payload_sample(sent[0], 1), b0);
  EXPECT_EQ(payload_sample(sent[0], 2), a1);
  EXPECT_EQ(payload_sample(sent[0], 3), b1);
}

// The same source is sent twice with only the magic changed; the first call leaves that field at
// its default.
TEST(AudioPacketizer, MagicZeroSelectsKel2AndAnotherMagicIsKept) {
  const float block[] = {0.f, 0.f};
  AudioBlockSource src;
  src.samples = block;
  src.total_channels = 1;
  src.frames = 2;
  src.mtu = 1500;
  auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get_le(sent[0].bytes.data(), 4), kAudioMagicKel2);
  src.magic = kAudioMagicKer1;
  sent = packetize(src);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get_le(sent[0].bytes.data(), 4), kAudioMagicKer1);
}

// Runs the slices through parse_audio_datagram() and rebuilds the block, which holds packetizer
// and parser to the same layout.
TEST(AudioPacketizer, SlicesReassembleToTheBlockInBothLayouts) {
  const size_t channels = 11, frames = 32;
  for (uint8_t layout : {kLayoutInterleaved, kLayoutPlanar}) {
    const auto samples = layout == kLayoutPlanar ? planar_block(channels, frames)
                                                 : interleaved_block(channels, frames);
    AudioBlockSource src;
    src.samples = samples.data();
    src.layout = layout;
    src.total_channels = channels;
    src.frames = frames;
    src.mtu = 700;  // e = 5: width 4, slices 4 + 4 + 3
    src.sequence = 42;
    const auto sent = packetize(src);
    ASSERT_EQ(sent.size(), 3u);
    // value() cannot return -1, so a place that no slice filled is told apart from a sample of 0.
    std::vector<float> seen(channels * frames, -1.f);
    for (const Sent& s : sent) {
      AudioDatagram a{};
      ASSERT_EQ(parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a), AudioParseStatus::Ok);
      EXPECT_EQ(a.header.sequence, 42u);
      EXPECT_EQ(a.frame_major(), layout == kLayoutPlanar);
      for (size_t c = 0; c < a.header.channels; ++c) {
        for (size_t f = 0; f < frames; ++f) {
          // The stride is the width of this slice, not of the block. In the last slice, 3 channels
          // wide, channel 1 at frame 2 is at 2 * 3 + 1 = 7 when frame-major and at 1 * 32 + 2 = 34
          // when channel-major.
          const size_t i = a.frame_major() ? f * a.header.channels + c : c * frames + f;
          seen[(a.header.first_channel + c) * frames + f] = a.sample(i);
        }
      }
    }
    for (size_t c = 0; c < channels; ++c)
      for (size_t f = 0; f < frames; ++f)
        EXPECT_EQ(seen[c * frames + f], value(c, f)) << int(layout) << " c" << c << " f" << f;
  }
}

TEST(AudioPacketizer, EverySliceWidthAndFrameCountReassemblesExactly) {
  // Widths and frame counts that are and are not multiples of four, so that every sample goes
  // through either the tiled copy or its edges.
  struct Case {
    uint16_t channels, frames, mtu;
  } cases[] = {
      {18, 7, 1500},   // one slice of 18 channels
      {37, 13, 300},   // width 4, last slice 1
      {9, 5, 100},     // width 2, last slice 1
      {40, 3, 1500},   // width 32, then 8
      {6, 1, 64},      // width 1
      {80, 64, 1500},  // the bridge's block: width 4
      {80, 64, 9000},  // the same at a jumbo MTU: width 32
      {12, 17, 9000},  // one slice of 12
      {24, 40, 1000},  // width 4, eight frames at a time: every slice one whole strip
      {16, 36, 1000},  // width 4, frames a multiple of four but not of eight
      {38, 16, 400},   // width 4, last slice 2
  };
  for (const Case& k : cases) {
    for (uint8_t layout : {kLayoutInterleaved, kLayoutPlanar}) {
      std::vector<float> samples(size_t(k.channels) * k.frames);
      std::vector<uint32_t> bits(samples.size());
      // The odd multiplier gives each i its own 32-bit pattern, so a misplaced sample cannot match
      // by chance. The first pattern, 0x7F800001, is already a NaN.
      for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint32_t(0x7F800001u + i * 2654435761u);  // NaNs too
      std::memcpy(samples.data(), bits.data(), bits.size() * 4);
      AudioBlockSource src;
      src.samples = samples.data();
      src.layout = layout;
      src.total_channels = k.channels;
      src.frames = k.frames;
      src.mtu = k.mtu;
      const auto sent = packetize(src);
      ASSERT_FALSE(sent.empty()) << k.channels << "/" << k.frames;
      size_t covered = 0;
      for (const Sent& s : sent) {
        const size_t count = s.channels;
        for (size_t c = 0; c < count; ++c) {
          for (size_t f = 0; f < k.frames; ++f) {
            // Payload and source are indexed separately. For planar 37 x 13, channel 1 of the
            // slice starting at channel 4, at frame 2, is payload sample 2 * 4 + 1 = 9 and source
            // sample 5 * 13 + 2 = 67.
            const size_t at = layout == kLayoutPlanar ? f * count + c : c * k.frames + f;
            const size_t ch = s.first_channel + c;
            const size_t from = layout == kLayoutPlanar ? ch * k.frames + f : f * k.channels + ch;
            // Compared as integers because a NaN is not equal to itself as a float.
            ASSERT_EQ(get_le(s.bytes.data() + 32 + 4 * at, 4), bits[from])
                << k.channels << "/" << k.frames << " layout " << int(layout) << " channel " << ch << " frame " << f;
          }
        }
        covered += count;
      }
      // Catches a missing slice, which the loop over the slices that did arrive cannot notice.
      EXPECT_EQ(covered, k.channels);
    }
  }
}

// Two NaNs, negative zero and the smallest denormal: values that float arithmetic could alter and
// float comparison could blur. With one channel both payload orders coincide, so word i must be
// pattern i.
TEST(AudioPacketizer, SamplesAreCopiedBitForBit) {
  const uint32_t patterns[] = {0x7FC00001u, 0xFFFFFFFFu, 0x80000000u, 0x00000001u};
  float block[4];
  std::memcpy(block, patterns, sizeof block);
  AudioBlockSource src;
  src.samples = block;
  src.layout = kLayoutPlanar;
  src.total_channels = 1;
  src.frames = 4;
  src.mtu = 1500;
  const auto sent = packetize(src);
  ASSERT_EQ(sent.size(), 1u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(get_le(sent[0].bytes.data() + 32 + 4 * i, 4), patterns[i]);
}

// Samples and buffer exist before the counter starts and the callback only sums lengths, so a
// count above 0 would come from packetize_audio(). The packetize() helper cannot be used here
// because its vectors allocate.
TEST(AudioPacketizer, AllocatesNothing) {
  const auto samples = interleaved_block(80, 64);
  static uint8_t buffer[kDatagramBufferSize];
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = 80;
  src.frames = 64;
  src.mtu = 1500;
  size_t bytes = 0;
  kel::test::AllocationCounter counter;
  const size_t n = packetize_audio(src, buffer, sizeof buffer,
                                   [&](const uint8_t*, size_t len, uint16_t, uint16_t) { bytes += len; });
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(bytes, 20u * 1056);
}

}  // namespace
}  // namespace kel::driver

namespace kel::driver {
namespace {

// An interleaved block of channels x frames at an MTU.
AudioBlockSource source_of(const std::vector<float>& samples, uint16_t channels, uint16_t frames, uint16_t mtu) {
  AudioBlockSource src;
  // Only the pointer is kept, so the vector must outlive the returned source and must not be
  // resized meanwhile.
  src.samples = samples.data();
  src.total_channels = channels;
  src.frames = frames;
  src.mtu = mtu;
  return src;
}

// The datagrams of one block built one after another in one buffer: each is still intact when the
// last is built, and each is byte for byte the datagram the one-at-a-time packetizer hands out.
TEST(AudioPacketizerOneAfterAnother, DatagramsStayIntactSideBySideAndMatchTheSingleBuilds) {
  struct Case {
    uint16_t channels, frames, mtu;
    uint8_t layout;
  };
  // 14 channels at width 4 end in a slice of 2, 64 x 32 gives eight slices of 1056 bytes, and 64 x
  // 64 at 9100 gives two of 8224. The largest total, 16448 bytes, is well inside the 65536-byte
  // buffer, so space never ends a run early.
  const Case cases[] = {{14, 64, 1500, kLayoutPlanar}, {64, 32, 1500, kLayoutPlanar}, {6, 64, 1500, kLayoutInterleaved},
                        {64, 64, 9100, kLayoutPlanar}};
  for (const Case& c : cases) {
    const auto samples = c.layout == kLayoutPlanar ? planar_block(c.channels, c.frames)
                                                   : interleaved_block(c.channels, c.frames);
    AudioBlockSource src = source_of(samples, c.channels, c.frames, c.mtu);
    src.layout = c.layout;
    src.sequence = 77;
    const auto single = packetize(src);
    std::vector<uint8_t> buffer(65536);
    std::vector<std::pair<const uint8_t*, size_t>> views;
    const uint8_t* expected_at = buffer.data();
    const size_t n = packetize_audio_one_after_another(src, buffer.data(), buffer.size(), kDatagramBufferSize,
                                                       [&](const uint8_t* d, size_t length, uint16_t, uint16_t) {
                                                         // Each datagram must begin right where the one
                                                         // before it ended, with no padding between them.
                                                         EXPECT_EQ(d, expected_at);
                                                         expected_at += length;
                                                         views.emplace_back(d, length);
                                                       });
    ASSERT_EQ(n, single.size()) << c.channels << "/" << c.frames;
    ASSERT_EQ(views.size(), single.size());
    for (size_t i = 0; i < views.size(); ++i) {
      // The views are read only after the call has returned, so a later datagram that overwrote an
      // earlier one would show here.
      EXPECT_EQ(std::vector<uint8_t>(views[i].first, views[i].first + views[i].second), single[i].bytes)
          << c.channels << "/" << c.frames << " datagram " << i;
    }
  }
}

TEST(AudioPacketizerOneAfterAnother, StopsWhereTheBufferOrTheDatagramLimitEnds) {
  // Slices of 1056 and 544 bytes.
  const auto samples = interleaved_block(6, 64);
  const AudioBlockSource src = source_of(samples, 6, 64, 1500);
  std::vector<uint8_t> buffer(4096);
  size_t sent = 0;
  auto count = [&](const uint8_t*, size_t, uint16_t, uint16_t) { ++sent; };
  // 1599 bytes leave 543 after the first slice, one too few for the second; 1600 hold both
  // exactly. In the third call the buffer is large enough, but the limit of 1000 bytes per
  // datagram is below 1056, so the first slice already ends the run.
  EXPECT_EQ(packetize_audio_one_after_another(src, buffer.data(), 1056 + 543, kDatagramBufferSize, count), 1u);
  EXPECT_EQ(packetize_audio_one_after_another(src, buffer.data(), 1056 + 544, kDatagramBufferSize, count), 2u);
  EXPECT_EQ(packetize_audio_one_after_another(src, buffer.data(), buffer.size(), 1000, count), 0u);
  // 1 + 2 + 0: the callback ran once for each datagram in the returned counts.
  EXPECT_EQ(sent, 3u);
}

}  // namespace
}  // namespace kel::driver
