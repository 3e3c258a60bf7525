#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/playout_receiver.h"
#include "driver/stagebox/playout_ring.h"

namespace {

using kel::driver::PlayoutReceiver;
using kel::driver::PlayoutRing;
using kel::net::DecodedPacket;

// One datagram of a generated stream, with the samples it carries.
struct Datagram {
  DecodedPacket packet;
  std::vector<float> samples;
};

// What happens between two datagrams.
enum class Between : uint8_t { Nothing, Read, Conceal, Restart };

struct Step {
  Datagram datagram;
  Between between = Between::Nothing;
  uint32_t read_frames = 0;       // Read
  uint32_t conceal_sequence = 0;  // Conceal
};

struct StreamShape {
  const char* name;
  uint32_t seed;
  uint16_t channels;
  uint16_t frames;
  uint16_t slice;
  uint32_t blocks;
  int loss_percent;        // a slice is lost
  int block_loss_percent;  // a whole block is lost
  int duplicate_percent;   // a slice is sent twice
  int reorder_percent;     // a slice swaps places with the one before it
  int channel_major_percent;
  int stall_every;          // every so many blocks the reader stops for a while (0: never)
  int stall_datagrams;      // datagrams the reader sleeps through (enough to fill the ring)
  int frames_change_block;  // the sender changes its block size at this block (-1: never)
};

// Samples that tell the block, channel and frame apart.
float sample_value(uint32_t sequence, uint32_t channel, uint32_t frame) {
  return float(sequence % 4096) + float(channel) * 1e-2f + float(frame) * 1e-5f;
}

Datagram slice_of_block(uint32_t sequence, uint16_t first, uint16_t width, uint16_t total, uint16_t frames,
                        bool frame_major) {
  Datagram d;
  d.samples.resize(size_t(width) * frames);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t k = 0; k < width; ++k) {
      const float v = sample_value(sequence, first + k, f);
      if (frame_major)
        d.samples[size_t(f) * width + k] = v;
      else
        d.samples[size_t(k) * frames + f] = v;
    }
  d.packet.sequence = sequence;
  d.packet.channels = width;
  d.packet.total_channels = total;
  d.packet.frames = frames;
  d.packet.first_channel = first;
  d.packet.flags = frame_major ? DecodedPacket::kFlagFrameMajor : 0;
  d.packet.sample_count = d.samples.size();
  d.packet.valid = true;
  return d;
}

// A seeded stream of the box's datagrams with losses, repeats, reordering, stalls of the reader,
// concealment asked for from outside, restarts, strays far ahead, steps back and a block size change.
std::vector<Step> make_stream(const StreamShape& s) {
  std::mt19937 rng(s.seed);
  const auto percent = [&](int p) { return int(rng() % 100) < p; };
  std::vector<Step> steps;
  uint32_t sequence = 1000;
  uint16_t frames = s.frames;
  int stall_left = 0;
  for (uint32_t b = 0; b < s.blocks; ++b, ++sequence) {
    if (int(b) == s.frames_change_block) frames = uint16_t(frames * 2);
    if (percent(s.block_loss_percent)) continue;
    const bool frame_major = !percent(s.channel_major_percent);
    std::vector<Step> block;
    for (uint16_t first = 0; first < s.channels; first += s.slice) {
      const uint16_t width = std::min<uint16_t>(s.slice, uint16_t(s.channels - first));
      if (percent(s.loss_percent)) continue;
      Step step;
      step.datagram = slice_of_block(sequence, first, width, s.channels, frames, frame_major);
      block.push_back(step);
      if (percent(s.duplicate_percent)) block.push_back(step);
    }
    for (size_t i = 1; i < block.size(); ++i)
      if (percent(s.reorder_percent)) std::swap(block[i - 1], block[i]);
    // Now and then a slice of this block arrives only after the first slice of the next one.
    if (!block.empty() && !steps.empty() && percent(s.reorder_percent)) std::swap(steps.back(), block.front());
    for (Step& step : block) {
      if (s.stall_every > 0 && b % uint32_t(s.stall_every) == 0 && stall_left == 0) stall_left = s.stall_datagrams;
      if (stall_left > 0) {
        --stall_left;
      } else if (percent(40)) {
        step.between = Between::Read;
        step.read_frames = uint32_t(rng() % (3u * frames));
      }
      if (percent(1)) {
        step.between = Between::Conceal;
        step.conceal_sequence = sequence + uint32_t(rng() % 4);
      } else if (rng() % 1000 == 0) {
        step.between = Between::Restart;
      }
      steps.push_back(step);
    }
    if (rng() % 500 == 0) {
      Step stray;
      stray.datagram = slice_of_block(sequence + 100, 0, std::min(s.slice, s.channels), s.channels, frames, true);
      steps.push_back(stray);
    }
    if (rng() % 500 == 0) {
      Step late;
      late.datagram = slice_of_block(sequence - 3, 0, std::min(s.slice, s.channels), s.channels, frames, true);
      steps.push_back(late);
    }
  }
  for (Step& step : steps) step.datagram.packet.samples = step.datagram.samples.data();
  return steps;
}

// What a run leaves: everything the reader got, the ring's positions and the receive side's state.
struct RunResult {
  std::vector<float> read;
  std::vector<uint8_t> pushed;
  uint64_t write_position = 0;
  uint64_t read_position = 0;
  uint64_t stray_drops = 0;
  uint32_t last_block_sequence = 0;
  bool have_last_block = false;
  uint16_t packet_frames = 0;
  uint16_t slice_channels = 0;
  std::vector<float> left_in_ring;
  // The repair history at the end: has_last, has_prev, then last and prev of every channel it keeps.
  std::vector<float> history;
  size_t blocks_collected_in_ring = 0;  // first slices that found the block collecting in the ring
};

RunResult run(const StreamShape& shape, const std::vector<Step>& steps, bool direct) {
  PlayoutRing ring;
  ring.reset(shape.channels);
  PlayoutReceiver receiver(ring);
  receiver.set_direct_writes(direct);
  receiver.configure(shape.channels, shape.frames, 1500, shape.slice);
  RunResult r;
  std::vector<float> buffer;
  for (const Step& step : steps) {
    const bool in_ring_before = receiver.assembler().collecting_in_target();
    r.pushed.push_back(receiver.push(step.datagram.packet) ? 1 : 0);
    if (!in_ring_before && receiver.assembler().collecting_in_target()) ++r.blocks_collected_in_ring;
    switch (step.between) {
      case Between::Read:
        buffer.resize(size_t(step.read_frames) * shape.channels);
        buffer.resize(size_t(ring.read_frames(buffer.data(), step.read_frames)) * shape.channels);
        r.read.insert(r.read.end(), buffer.begin(), buffer.end());
        break;
      case Between::Conceal:
        receiver.conceal_lost_before(step.conceal_sequence, receiver.channels(), receiver.packet_frames());
        break;
      case Between::Restart:
        receiver.restart();
        break;
      case Between::Nothing:
        break;
    }
  }
  r.write_position = ring.write_position();
  r.read_position = ring.read_position();
  r.stray_drops = receiver.stray_drops();
  r.last_block_sequence = receiver.last_block_sequence();
  r.have_last_block = receiver.have_last_block();
  r.packet_frames = receiver.packet_frames();
  r.slice_channels = receiver.slice_channels();
  const kel::ContinuityRepair& repair = receiver.repair();
  r.history = {float(repair.has_last()), float(repair.has_prev()), float(repair.history_channels())};
  for (uint16_t k = 0; k < repair.history_channels(); ++k) {
    r.history.push_back(repair.last(k));
    r.history.push_back(repair.prev(k));
  }
  r.left_in_ring.resize(size_t(ring.level_frames()) * shape.channels);
  r.left_in_ring.resize(size_t(ring.read_frames(r.left_in_ring.data(), ring.level_frames())) * shape.channels);
  return r;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(PlayoutDirectWrite, AssemblingInTheRingLeavesWhatCopyingInLeaves) {
  const StreamShape shapes[] = {
      {"box default, clean", 1, 18, 64, 4, 3000, 0, 0, 0, 0, 0, 0, 0, -1},
      {"box default, lossy", 2, 18, 64, 4, 3000, 4, 2, 3, 5, 0, 0, 0, -1},
      {"box default, reader stalls", 3, 18, 64, 4, 3000, 2, 1, 2, 3, 0, 300, 500, -1},
      {"odd width, everything", 4, 7, 16, 2, 6000, 5, 3, 3, 6, 5, 1500, 3000, -1},
      {"one slice per block", 5, 6, 16, 8, 6000, 3, 3, 3, 4, 5, 2000, 1000, -1},
      {"block size changes", 6, 10, 32, 4, 4000, 3, 2, 2, 4, 3, 600, 900, 2000},
      {"wide slices", 7, 40, 16, 32, 3000, 4, 2, 3, 5, 3, 500, 400, -1},
  };
  for (const StreamShape& shape : shapes) {
    const std::vector<Step> steps = make_stream(shape);
    const RunResult direct = run(shape, steps, true);
    const RunResult copied = run(shape, steps, false);
    EXPECT_TRUE(same_bits(direct.read, copied.read)) << shape.name;
    EXPECT_TRUE(same_bits(direct.left_in_ring, copied.left_in_ring)) << shape.name;
    EXPECT_TRUE(same_bits(direct.history, copied.history)) << shape.name;
    EXPECT_EQ(direct.pushed, copied.pushed) << shape.name;
    EXPECT_EQ(direct.write_position, copied.write_position) << shape.name;
    EXPECT_EQ(direct.read_position, copied.read_position) << shape.name;
    EXPECT_EQ(direct.stray_drops, copied.stray_drops) << shape.name;
    EXPECT_EQ(direct.last_block_sequence, copied.last_block_sequence) << shape.name;
    EXPECT_EQ(direct.have_last_block, copied.have_last_block) << shape.name;
    EXPECT_EQ(direct.packet_frames, copied.packet_frames) << shape.name;
    EXPECT_EQ(direct.slice_channels, copied.slice_channels) << shape.name;
    // Both paths really ran: most blocks in the ring, some through the assembler's buffer.
    // (A block of one slice starts and completes in one push, unseen from here.)
    if (shape.slice < shape.channels) {
      EXPECT_GT(direct.blocks_collected_in_ring, shape.blocks / 4) << shape.name;
    }
    EXPECT_EQ(copied.blocks_collected_in_ring, 0u) << shape.name;
    EXPECT_GT(direct.read.size(), size_t(shape.channels) * shape.frames * shape.blocks / 4) << shape.name;
  }
}

TEST(PlayoutDirectWrite, ABlockCollectingInTheRingStaysUnseenUntilComplete) {
  PlayoutRing ring;
  ring.reset(18);
  PlayoutReceiver receiver(ring);
  receiver.configure(18, 64, 1500, 4);
  std::vector<Datagram> slices;
  for (uint16_t first = 0; first < 18; first += 4)
    slices.push_back(slice_of_block(7, first, std::min<uint16_t>(4, uint16_t(18 - first)), 18, 64, true));
  for (size_t i = 0; i + 1 < slices.size(); ++i) {
    slices[i].packet.samples = slices[i].samples.data();
    EXPECT_FALSE(receiver.push(slices[i].packet));
    EXPECT_TRUE(receiver.assembler().collecting_in_target());
    EXPECT_EQ(ring.write_position(), 0u);
    EXPECT_EQ(ring.level_frames(), 0u);
  }
  slices.back().packet.samples = slices.back().samples.data();
  EXPECT_TRUE(receiver.push(slices.back().packet));
  EXPECT_FALSE(receiver.assembler().collecting_in_target());
  EXPECT_EQ(ring.level_frames(), 64u);
  std::vector<float> out(18 * 64);
  ASSERT_EQ(ring.read_frames(out.data(), 64), 64u);
  for (uint32_t f = 0; f < 64; ++f)
    for (uint32_t c = 0; c < 18; ++c) ASSERT_EQ(out[f * 18 + c], sample_value(7, c, f)) << f << " " << c;
}

TEST(PlayoutDirectWrite, ConcealmentAskedForWhileABlockCollectsInTheRingMovesItOut) {
  Datagram a = slice_of_block(1, 0, 4, 8, 16, true), b = slice_of_block(1, 4, 4, 8, 16, true);
  a.packet.samples = a.samples.data();
  b.packet.samples = b.samples.data();
  std::vector<float> out[2];
  for (int direct = 0; direct < 2; ++direct) {
    PlayoutRing ring;
    ring.reset(8);
    PlayoutReceiver receiver(ring);
    receiver.set_direct_writes(direct != 0);
    receiver.configure(8, 16, 1500, 4);
    EXPECT_FALSE(receiver.push(a.packet));
    EXPECT_EQ(receiver.assembler().collecting_in_target(), direct != 0);
    EXPECT_FALSE(receiver.conceal_lost_before(1, 8, 16));  // sets the reference, writes nothing
    EXPECT_TRUE(receiver.conceal_lost_before(3, 8, 16));   // block 2 is lost: one block concealed
    EXPECT_FALSE(receiver.assembler().collecting_in_target());
    EXPECT_EQ(ring.level_frames(), 16u);
    EXPECT_TRUE(receiver.push(b.packet));  // block 1 completes from the assembler's own buffer
    EXPECT_EQ(ring.level_frames(), 32u);
    out[direct].resize(8 * 32);
    ASSERT_EQ(ring.read_frames(out[direct].data(), 32), 32u);
  }
  EXPECT_TRUE(same_bits(out[0], out[1]));
  // The last frame of block 1 is past the fade-in: its samples made it through.
  for (uint32_t ch = 0; ch < 8; ++ch) EXPECT_EQ(out[1][31 * 8 + ch], sample_value(1, ch, 15)) << ch;
}

TEST(PlayoutRingSpan, GivesTheFreeRegionOnlyWhenTheSamplesFitWithoutWrapping) {
  PlayoutRing ring;
  ring.reset(4);
  const size_t capacity = ring.capacity_samples();
  EXPECT_EQ(ring.writable_span(6), nullptr);  // not whole frames
  EXPECT_EQ(ring.writable_span(0), nullptr);
  float* span = ring.writable_span(8);
  ASSERT_NE(span, nullptr);
  for (int i = 0; i < 8; ++i) span[i] = float(i);
  EXPECT_EQ(ring.level_frames(), 0u);
  ring.commit(8);
  EXPECT_EQ(ring.level_frames(), 2u);
  std::vector<float> fill(capacity, 1.0f);
  EXPECT_EQ(ring.write(fill.data(), capacity), capacity - 8);
  EXPECT_EQ(ring.writable_span(4), nullptr);  // full
  float out[8];
  ASSERT_EQ(ring.read_frames(out, 2), 2u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], float(i));
  EXPECT_EQ(ring.writable_span(12), nullptr);  // room for 8 samples only
  EXPECT_NE(ring.writable_span(8), nullptr);

  // Four samples before the end of the buffer: a span of more would wrap.
  ring.reset(4);
  ASSERT_EQ(ring.write(fill.data(), capacity - 4), capacity - 4);
  std::vector<float> drain(capacity);
  ASSERT_EQ(ring.read_frames(drain.data(), capacity / 4), capacity / 4 - 1);
  EXPECT_EQ(ring.writable_span(8), nullptr);
  float* last = ring.writable_span(4);
  ASSERT_NE(last, nullptr);
  last[0] = 5.0f;
  ring.commit(4);
  ASSERT_EQ(ring.read_frames(out, 1), 1u);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_NE(ring.writable_span(8), nullptr);  // back at the start
}

}  // namespace
