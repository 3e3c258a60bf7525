/*
 * Feeds PlaybackReceiver real datagrams made by the driver's packetizer and checks which blocks it
 * rebuilds and what it counts. A block of many channels is cut into slices; the receiver collects
 * them and hands the block to a callback when it is whole, or when a later block pushes it out.
 * The tests drop, delay, reshape and damage datagrams on the way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "tools/kel-box-emu/playback_receiver.h"

namespace kel::boxemu {
namespace {

namespace kd = kel::driver;

// The datagrams of one block of channels x frames samples of value v, sliced for mtu.
std::vector<std::vector<uint8_t>> block(uint32_t sequence, uint16_t channels, uint16_t frames, uint16_t mtu, float v) {
  std::vector<float> planar(size_t(channels) * frames, v);
  std::vector<uint8_t> buffer(kd::kDatagramBufferSize);
  std::vector<std::vector<uint8_t>> out;
  kd::AudioBlockSource src;
  src.samples = planar.data();
  src.layout = kd::kLayoutPlanar;
  src.total_channels = channels;
  src.frames = frames;
  src.mtu = mtu;
  src.sequence = sequence;
  src.sample_rate = 48000;
  // Each datagram is copied, because the buffer it was written into is gone once this function
  // returns.
  kd::packetize_audio(src, buffer.data(), buffer.size(),
                      [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { out.emplace_back(d, d + n); });
  return out;
}

// What the receiver handed out, in order: the sequence number and the first sample of each block.
struct Seen {
  std::vector<uint32_t> sequences;
  std::vector<float> first_samples;
};

// One datagram may finish no block, so the callback may not run. The values are copied inside it,
// so nothing here points into the receiver's samples afterwards.
void push(PlaybackReceiver& r, const std::vector<uint8_t>& d, Seen& seen) {
  r.push(d.data(), d.size(), 48000, [&](const PlaybackBlock& b) {
    seen.sequences.push_back(b.sequence);
    seen.first_samples.push_back(b.samples[0]);
  });
}

TEST(PlaybackReceiver, WholeBlocksComeOutWhenTheirLastSliceArrives) {
  PlaybackReceiver r;
  Seen seen;
  for (uint32_t s = 0; s < 3; ++s)
    for (const auto& d : block(s, 14, 32, 1500, 0.25f)) push(r, d, seen);
  EXPECT_EQ(seen.sequences, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(r.counts().blocks_complete, 3u);
  EXPECT_EQ(r.counts().frames, 96u);
  EXPECT_EQ(r.counts().nonsilent_blocks, 3u);
  EXPECT_FLOAT_EQ(r.counts().peak, 0.25f);
  // Slices are 8 channels wide, so 14 channels travel as two datagrams of 8 and 6.
  EXPECT_EQ(r.shape().slice_channels, 8);
  // The first block counts as a change too, since there was no shape before it.
  EXPECT_EQ(r.counts().geometry_changes, 1u);
}

TEST(PlaybackReceiver, MissingSlicesLostBlocksAndLateSlicesAreCounted) {
  PlaybackReceiver r;
  Seen seen;
  const auto b0 = block(0, 14, 32, 1500, 0.5f);
  const auto b1 = block(1, 14, 32, 1500, 0.5f);
  const auto b4 = block(4, 14, 32, 1500, 0.5f);
  push(r, b0[0], seen);  // block 0 loses its second slice
  for (const auto& d : b1) push(r, d, seen);  // block 1 flushes block 0 incomplete
  push(r, b0[1], seen);  // too late for block 0
  for (const auto& d : b4) push(r, d, seen);  // blocks 2 and 3 never came
  // Block 0 is handed out despite its missing slice, and its late slice does not bring it out a
  // second time.
  EXPECT_EQ(seen.sequences, (std::vector<uint32_t>{0, 1, 4}));
  EXPECT_EQ(r.counts().blocks_incomplete, 1u);
  EXPECT_EQ(r.counts().missing_slices, 1u);
  EXPECT_EQ(r.counts().late_slices, 1u);
  // From 1 to 4 two numbers are skipped. Block 0 did arrive in part, so it counts as incomplete
  // rather than as a gap.
  EXPECT_EQ(r.counts().sequence_gaps, 2u);
}

TEST(PlaybackReceiver, ANewBlockShapeIsFollowedAndOddOrBrokenDatagramsAreHandled) {
  PlaybackReceiver r;
  Seen seen;
  for (const auto& d : block(0, 14, 32, 1500, 0.5f)) push(r, d, seen);
  for (const auto& d : block(1, 8, 64, 1500, 0.5f)) push(r, d, seen);  // the host's geometry changed
  EXPECT_EQ(r.counts().blocks_complete, 2u);
  // One for the first shape and one for the switch from 14 channels of 32 frames to 8 of 64.
  EXPECT_EQ(r.counts().geometry_changes, 2u);
  EXPECT_EQ(r.shape().total_channels, 8);
  EXPECT_EQ(r.shape().frames, 64);

  // A sender MTU that names no slice width: the first slice's width is taken.
  auto odd = block(2, 8, 64, 1500, 0.5f);
  for (auto& d : odd) {
    kd::AudioDatagramHeader h;
    std::memcpy(&h, d.data(), sizeof h);
    // The header is copied out, changed and written back, which leaves the samples as they were.
    h.sender_mtu = 0;
    kd::write_audio_header(h, d.data());
    push(r, d, seen);
  }
  EXPECT_EQ(r.counts().blocks_complete, 3u);

  // The header still describes a full slice, but 100 bytes cannot hold it, so the datagram is
  // counted as malformed.
  std::vector<uint8_t> truncated = odd[0];
  truncated.resize(100);
  push(r, truncated, seen);
  EXPECT_EQ(r.counts().malformed, 1u);
  EXPECT_EQ(r.counts().rate_mismatches, 0u);
}

}  // namespace
}  // namespace kel::boxemu
