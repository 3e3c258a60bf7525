/*
 * Checks how decoded packets become blocks in the playout ring, and what is concealed, repaired,
 * refused or dropped on the way. FakeBox numbers its blocks and pushes them as slices carrying a
 * known signal, FakeIo reads the ring back, and the fill level shows how much was written,
 * concealment included. A block enters the ring when its slices are complete, or with its gaps
 * repaired once a newer block arrives. The distance from the last block's sequence decides whether
 * a gap is filled, skipped or held back, so many cases start from a chosen number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "driver/stagebox/playout_receiver.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_rig.h"
#include "tests/driver/stagebox/playout_test_packet.h"

namespace {

using kel::driver::PlayoutReceiver;
using kel::driver::StageboxInputPlayout;
using kel::net::DecodedPacket;
using kel::test::FakeBox;
using kel::test::packet;

// The first three fields are the configuration and the last is the expected width. The order
// differs from the constructor, which takes channels, frames, MTU.
struct SliceCase {
  uint16_t mtu;
  uint16_t frames;
  uint16_t channels;
  uint16_t slice;
};

TEST(PlayoutReceive, ConfigureDerivesTheSliceWidthFromTheMtu) {
  // With 4-byte samples in 1440 bytes, 64 frames leave room for 5 channels and the width is 4; 32
  // frames leave room for 11 and give 8; 16 leave room for 22 and give 16 of the 18. At 512 frames
  // not even one channel fits, and the width becomes the full 18.
  const SliceCase cases[] = {
      {1500, 64, 18, 4}, {1500, 32, 18, 8}, {1500, 16, 18, 16}, {9000, 16, 64, 32}, {1500, 512, 18, 18},
      {1500, 128, 2, 2},  // (1440 / 512) = 2
  };
  for (const SliceCase& c : cases) {
    StageboxInputPlayout p(c.channels, c.frames, c.mtu);
    EXPECT_EQ(p.slice_channels(), c.slice) << c.mtu << " " << c.frames;
  }
  // An MTU outside 576..9000 is taken as 1500.
  StageboxInputPlayout small(18, 64, 100);
  EXPECT_EQ(small.mtu(), 1500);
  EXPECT_EQ(small.slice_channels(), 4);
  // The static function takes the MTU as given, without the fallback to 1500: no channel of 64
  // frames fits into 100 bytes, so the width is the full 18 instead of 4.
  EXPECT_EQ(PlayoutReceiver::slice_width(100, 64, 18), 18);
}

TEST(PlayoutReceive, ConfigureRefusesZeroChannelsOrFrames) {
  StageboxInputPlayout p(4, 64, 1500);
  const uint64_t gen = p.configure_generation();
  EXPECT_FALSE(p.configure(0, 64, 1500));
  EXPECT_FALSE(p.configure(4, 0, 1500));
  // A refused configure leaves the generation alone; the accepted one below raises it by exactly
  // one.
  EXPECT_EQ(p.configure_generation(), gen);
  EXPECT_TRUE(p.configure(6, 32, 1500));
  EXPECT_EQ(p.configure_generation(), gen + 1);
  EXPECT_EQ(p.channels(), 6);
}

TEST(PlayoutReceive, CompleteBlocksReachTheRingInOrder) {
  StageboxInputPlayout p(8, 64, 1500);
  FakeBox box(8, 64, p.slice_channels());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.send_block(p));
  EXPECT_EQ(p.fill_frames(), 192u);
  kel::test::FakeIo io(192, 8);
  ASSERT_EQ(io.read(p), 192u);
  EXPECT_TRUE(io.consecutive(0, 192));
  EXPECT_EQ(io.index(0), 0);
}

TEST(PlayoutReceive, ChannelMajorSlicesAreAssembledToo) {
  StageboxInputPlayout p(8, 64, 1500);
  FakeBox box(8, 64, p.slice_channels());
  // The mask 0 loses no slice; the last argument switches the sample layout. The frames read back
  // must be the same as for the default layout.
  EXPECT_TRUE(box.send_block(p, 0, false));
  kel::test::FakeIo io(64, 8);
  ASSERT_EQ(io.read(p), 64u);
  EXPECT_TRUE(io.consecutive(0, 64));
}

TEST(PlayoutReceive, TwoLostBlocksAreConcealedBeforeTheNextOne) {
  StageboxInputPlayout p(4, 64, 1500);
  FakeBox box(4, 64, 4, 100);
  EXPECT_TRUE(box.send_block(p));  // 100
  EXPECT_TRUE(box.send_block(p));  // 101
  box.lose_block();                // 102
  box.lose_block();                // 103
  EXPECT_TRUE(box.send_block(p));  // 104
  // Three received blocks plus two concealed ones. The box counts lost blocks in its signal too,
  // so with the gap filled, ring position 256 lines up again with box frame 256.
  EXPECT_EQ(p.fill_frames(), 5u * 64);
  kel::test::FakeIo io(320, 4);
  ASSERT_EQ(io.read(p), 320u);
  EXPECT_TRUE(io.consecutive(0, 128));
  // The first concealed block decays from the last samples, the second is silent.
  EXPECT_NE(io.at(128, 0), 0.0f);
  EXPECT_EQ(io.at(128 + 40, 0), 0.0f);
  for (size_t f = 192; f < 256; ++f) EXPECT_EQ(io.at(f, 0), 0.0f) << f;
  // Block 104 fades in from silence and then carries its own frames.
  EXPECT_LT(std::fabs(io.at(256, 0)), kel::test::playout_signal(4 * 64, 0));
  EXPECT_EQ(io.index(256 + 40), 4 * 64 + 40);
}

// The box starts at 500. With 15 lost, block 516 arrives and 16 * (2 + 15) = 272 frames are in the
// ring. With 16 lost, block 517 is still accepted at once but nothing is concealed, leaving 32.
// With 17 lost, block 518 is held back as a possible stray and 519 confirms it, so again only two
// blocks are written.
TEST(PlayoutReceive, OneToFifteenLostBlocksAreConcealedSixteenAreNot) {
  for (uint32_t lost = 1; lost <= 17; ++lost) {
    StageboxInputPlayout p(2, 16, 1500);
    FakeBox box(2, 16, 2, 500);
    box.send_block(p);
    for (uint32_t i = 0; i < lost; ++i) box.lose_block();
    const uint32_t concealed = lost <= 15 ? lost : 0;
    if (lost <= 16) {
      EXPECT_TRUE(box.send_block(p));
      EXPECT_EQ(p.fill_frames(), 16u * (2 + concealed)) << lost;
    } else {
      // Further ahead than losses are concealed: the next block confirms the jump.
      EXPECT_FALSE(box.send_block(p));
      EXPECT_TRUE(box.send_block(p));
      EXPECT_EQ(p.fill_frames(), 16u * 2) << lost;
    }
  }
}

TEST(PlayoutReceive, OneStrayDatagramFarAheadIsDroppedAndTheStreamPlaysOn) {
  StageboxInputPlayout p(8, 64, 1500);
  FakeBox box(8, 64, p.slice_channels(), 100);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(box.send_block(p));
  // One datagram with a sequence 500 blocks ahead (about 0.7 s at 64 frames).
  const std::vector<float> junk(size_t(p.slice_channels()) * 64, 0.5f);
  EXPECT_FALSE(p.push_packet(packet(box.sequence() + 500, p.slice_channels(), 8, 64, 0, junk)));
  EXPECT_EQ(p.receiver().stray_drops(), 1u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(box.send_block(p)) << i;
  EXPECT_EQ(p.fill_frames(), 24u * 64) << "every real block reached the ring";

  // A real jump of the box's numbering costs one block: the second datagram confirms it.
  for (int i = 0; i < 3000; ++i) box.lose_block();
  // Both slices of this block carry the same sequence, so the second cannot confirm the first and
  // both count as strays. Confirmation comes with the following block, and the gap of 3000 is not
  // concealed.
  EXPECT_FALSE(box.send_block(p));
  EXPECT_TRUE(box.send_block(p));
  EXPECT_TRUE(box.send_block(p));
  EXPECT_EQ(p.receiver().stray_drops(), 1u + 2u);  // the first block's two slices
  EXPECT_EQ(p.fill_frames(), (24u + 2u) * 64);
}

TEST(PlayoutReceive, RepeatsAndStepsBackConcealNothing) {
  StageboxInputPlayout p(2, 16, 1500);
  // conceal_lost_before is called directly here, without push_packet around it, so the test holds
  // the receive lock itself.
  std::lock_guard<kel::platform::UnfairLock> hold(p.receive_lock());
  EXPECT_FALSE(p.conceal_lost_before(100, 2, 16));  // no block yet
  EXPECT_FALSE(p.conceal_lost_before(100, 2, 16));  // repeat
  EXPECT_FALSE(p.conceal_lost_before(90, 2, 16));   // step back
  // The step back moved the reference to 90, which makes 91 the next block and leaves only 92
  // missing before 93. Had the reference stayed at 100, 93 would be another step back and conceal
  // nothing.
  EXPECT_FALSE(p.conceal_lost_before(91, 2, 16));   // next
  EXPECT_TRUE(p.conceal_lost_before(93, 2, 16));    // one lost
  EXPECT_EQ(p.fill_frames(), 16u);
  // Block 110 leaves 94 to 109 missing, one more than the fifteen that are concealed, so the fill
  // stays at 16.
  EXPECT_FALSE(p.conceal_lost_before(93 + 17, 2, 16));  // sixteen lost
  EXPECT_EQ(p.fill_frames(), 16u);
}

// Bit n of the mask loses slice n. Block 11 waits with channels 0..3 until block 12 shows that the
// rest is not coming; then both are written, 64 + 2 * 64 = 192 frames. Repair touches only the
// missing channels: they decay within 32 frames and fade in again during the next block.
TEST(PlayoutReceive, MissingSlicesAreRepairedChannelByChannel) {
  StageboxInputPlayout p(8, 64, 1500);  // slices of 4 channels
  ASSERT_EQ(p.slice_channels(), 4);
  FakeBox box(8, 64, 4, 10);
  box.send_block(p);
  box.send_block(p, 0b10);  // second slice (channels 4..7) lost
  EXPECT_EQ(p.fill_frames(), 64u);  // still in collection
  EXPECT_TRUE(box.send_block(p));   // the newer block flushes the incomplete one
  EXPECT_EQ(p.fill_frames(), 192u);
  kel::test::FakeIo io(192, 8);
  ASSERT_EQ(io.read(p), 192u);
  // Block 2's channels 0..3 are the signal; channels 4..7 decay to silence.
  for (size_t f = 64; f < 128; ++f)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(io.at(f, c), kel::test::playout_signal(f, c)) << f << " " << c;
  EXPECT_NE(io.at(64, 5), 0.0f);
  for (size_t f = 64 + 32; f < 128; ++f) EXPECT_EQ(io.at(f, 5), 0.0f) << f;
  // In the next block the repaired channels fade back in while the others stay untouched.
  EXPECT_EQ(io.at(128, 0), kel::test::playout_signal(128, 0));
  EXPECT_LT(io.at(128, 5), kel::test::playout_signal(128, 5));
  EXPECT_EQ(io.at(191, 5), kel::test::playout_signal(191, 5));
}

TEST(PlayoutReceive, ALostBlockBeforeAnIncompleteOneIsConcealedToo) {
  StageboxInputPlayout p(8, 64, 1500);
  FakeBox box(8, 64, 4, 10);
  box.send_block(p);
  box.lose_block();
  // Only the last slice of block 12 arrives, then block 13 flushes it.
  box.send_block(p, 0b01);
  EXPECT_TRUE(box.send_block(p));
  // Block 10, the concealed 11, the repaired 12 and block 13. The gap must be filled before the
  // incomplete block is written, or the stream would be 64 frames short.
  EXPECT_EQ(p.fill_frames(), 4u * 64);
}

// 80 * 512 = 40960 samples exceed the limit. At 512 frames a slice spans all 80 channels, so each
// packet is a complete block; the assembler takes both and advances to sequence 2, yet push_packet
// returns false and the ring stays empty.
TEST(PlayoutReceive, BlocksAbove32768SamplesAreAssembledButNeverWritten) {
  StageboxInputPlayout p(80, 512, 1500);
  EXPECT_EQ(p.slice_channels(), 80);
  std::vector<float> samples(80 * 512, 0.25f);
  EXPECT_FALSE(p.push_packet(packet(1, 80, 80, 512, 0, samples)));
  EXPECT_FALSE(p.push_packet(packet(2, 80, 80, 512, 0, samples)));
  EXPECT_EQ(p.fill_frames(), 0u);
  EXPECT_EQ(p.receiver().assembler().last_taken_sequence(), 2u);
}

TEST(PlayoutReceive, PacketFrameCountsOutsideTheRangeAreRefusedOthersReconfigure) {
  StageboxInputPlayout p(4, 64, 1500);
  // Long enough for the largest count tried, 4 * 513 = 2052 samples, so the refusals come from the
  // frame count and not from a short buffer.
  std::vector<float> samples(4 * 600, 0.25f);
  EXPECT_FALSE(p.push_packet(packet(1, 4, 4, 4, 0, samples)));
  EXPECT_FALSE(p.push_packet(packet(1, 4, 4, 513, 0, samples)));
  EXPECT_FALSE(p.push_packet(packet(1, 4, 4, 0, 0, samples)));
  EXPECT_EQ(p.packet_frames(), 64);
  // Sequence 1 is still accepted after three refusals, so a refused packet does not use up its
  // number. The new size of 32 replaces 64 in the playout and in the assembler.
  EXPECT_TRUE(p.push_packet(packet(1, 4, 4, 32, 0, samples)));
  EXPECT_EQ(p.packet_frames(), 32);
  EXPECT_EQ(p.receiver().assembler().geometry().frames, 32);
  EXPECT_EQ(p.fill_frames(), 32u);
}

TEST(PlayoutReceive, PacketsOfAnotherChannelCountAreRefused) {
  StageboxInputPlayout p(4, 64, 1500);
  std::vector<float> samples(8 * 64, 0.25f);
  EXPECT_FALSE(p.push_packet(packet(1, 4, 8, 64, 0, samples)));
  // A total of 0 reads as first + channels.
  EXPECT_FALSE(p.push_packet(packet(1, 4, 0, 64, 4, samples)));
  EXPECT_TRUE(p.push_packet(packet(1, 4, 0, 64, 0, samples)));
}

TEST(PlayoutReceive, PacketsWithoutTheirSamplesAreRefused) {
  StageboxInputPlayout p(4, 64, 1500);
  std::vector<float> samples(4 * 64, 0.25f);
  DecodedPacket d = packet(1, 4, 4, 64, 0, samples);
  // One sample fewer than channels * frames is enough for a refusal, as is a null pointer with a
  // correct count.
  d.sample_count = 4 * 64 - 1;
  EXPECT_FALSE(p.push_packet(d));
  d = packet(1, 4, 4, 64, 0, samples);
  d.samples = nullptr;
  EXPECT_FALSE(p.push_packet(d));
  EXPECT_EQ(p.fill_frames(), 0u);
}

// The box cuts 8 channels into four datagrams where the playout expects two. The width is taken
// over from the packets without losing the first block, so both blocks arrive.
TEST(PlayoutReceive, ASenderSlicingDifferentlyIsFollowed) {
  StageboxInputPlayout p(8, 64, 1500);
  ASSERT_EQ(p.slice_channels(), 4);
  FakeBox box(8, 64, 2);  // two channels per datagram
  EXPECT_TRUE(box.send_block(p));
  EXPECT_EQ(p.slice_channels(), 2);
  EXPECT_TRUE(box.send_block(p));
  EXPECT_EQ(p.fill_frames(), 128u);
}

TEST(PlayoutReceive, ResyncRestartsTheBlockNumbering) {
  StageboxInputPlayout p(2, 16, 1500);
  FakeBox box(2, 16, 2, 1000);
  box.send_block(p);
  p.rx_resync();
  // A box that restarted its numbering: no concealment for the jump, no late-block refusal.
  FakeBox restarted(2, 16, 2, 5);
  EXPECT_TRUE(restarted.send_block(p));
  EXPECT_EQ(p.fill_frames(), 32u);
}

TEST(PlayoutReceive, ResetEmptiesTheRingAndCountsAGeneration) {
  StageboxInputPlayout p(2, 16, 1500);
  FakeBox box(2, 16, 2);
  box.send_block(p);
  const uint64_t gen = p.configure_generation();
  p.reset();
  EXPECT_EQ(p.fill_frames(), 0u);
  EXPECT_EQ(p.configure_generation(), gen + 1);
  // With no last block remembered, the next one is neither late nor ahead, whatever its number.
  EXPECT_FALSE(p.receiver().have_last_block());
}

TEST(PlayoutReceive, APacketFindingTheLockHeldIsDroppedAndCounted) {
  StageboxInputPlayout p(2, 16, 1500);
  FakeBox box(2, 16, 2);
  // The test runs on one thread, so a push or resync that waited for this lock would never return.
  // The block is a single datagram, hence exactly one counted drop.
  p.receive_lock().lock();
  EXPECT_FALSE(box.send_block(p));
  p.rx_resync();  // deferred to the next packet
  p.receive_lock().unlock();
  EXPECT_EQ(p.counters().rx_busy_drops.load(), 1u);
  EXPECT_EQ(p.fill_frames(), 0u);
  EXPECT_TRUE(box.send_block(p));
}

TEST(PlayoutReceive, ArbitraryPacketHeadersNeverCorruptThePlayout) {
  // Headers as a hostile or broken sender might fill them; samples are always as long as announced.
  std::mt19937 rng(12345);
  std::vector<float> samples(64 * 512, 0.1f);
  StageboxInputPlayout p(6, 32, 1500);
  kel::test::FakeIo io(256, 6);
  uint32_t seq = 1;
  for (int i = 0; i < 20000; ++i) {
    DecodedPacket d;
    const uint32_t r = rng();
    // About one packet in eight jumps by a random 32-bit amount, wrapping past the top; the others
    // step by 0 to 3, giving repeats, successors and short gaps.
    seq += (r & 7) == 0 ? rng() : (r >> 3) % 4;
    d.sequence = seq;
    d.channels = uint16_t(1 + rng() % 8);
    // A quarter of the packets leave the total at 0; the rest mostly carry the configured 6, with
    // an occasional value up to 10.
    d.total_channels = uint16_t(rng() % 4 == 0 ? 0 : 6 + (rng() % 3 == 0 ? rng() % 5 : 0));
    d.first_channel = uint16_t(rng() % 8);
    d.frames = uint16_t(rng() % 3 == 0 ? rng() % 600 : 32);
    if (d.frames > 512) d.frames = 512;
    d.flags = uint8_t(rng());
    d.samples = samples.data();
    // At most 8 * 512 = 4096 samples, well within the buffer of 32768, so the announced length is
    // really there.
    d.sample_count = uint64_t(d.channels) * d.frames;
    // The result is ignored because acceptance and refusal are both valid here; what must hold is
    // that a read never exceeds 256 frames and the fill never exceeds the ring's capacity.
    p.push_packet(d);
    if (i % 7 == 0) {
      const size_t got = io.read(p);
      ASSERT_LE(got, 256u);
    }
    if (i % 5000 == 0) p.rx_resync();
    ASSERT_LE(p.fill_frames(), p.ring().capacity_frames());
  }
}

}  // namespace
