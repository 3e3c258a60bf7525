#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/audio/block_assembler.h"

// The block assembler against a plain reference model: random streams of slices with reordering,
// losses, duplicates, late slices, sender restarts, owner restarts and malformed slices, under fixed
// seeds. After every push both must hand out the same blocks (samples bit for bit), the same present
// masks and the same collection state.

namespace {

using kel::driver::BlockAssembler;
using kel::driver::BlockGeometry;
using kel::driver::BlockPushKind;
using kel::driver::BlockPushResult;

using Mask = std::array<uint64_t, 4>;

struct ModelBlock {
  BlockPushKind kind = BlockPushKind::Stored;
  uint32_t sequence = 0;
  uint16_t missing = 0;
  std::vector<float> samples;  // frame-major; empty when no block is out
};

struct ModelPush {
  ModelBlock first;
  std::optional<ModelBlock> second;  // the completed block a flushing push leaves pending
};

// The collection rules written out directly: one record per slice with a copy for each sample layout
// it arrived in, and output built channel by channel.
class ReferenceAssembler {
 public:
  void configure(const BlockGeometry& g) {
    g_ = g;
    slices_ = (g.total_channels + g.slice_channels - 1) / g.slice_channels;
    expected_ = 0;
    last_taken_ = 0;
    taken_mask_ = {};
    clear();
  }

  void restart_at(uint32_t sequence) {
    expected_ = sequence;
    clear();
  }

  // payload: channels x frames samples in the layout flags bit 0 names.
  ModelPush push(uint32_t seq, unsigned first, unsigned channels, unsigned total, unsigned frames, uint8_t flags,
                 const std::vector<float>& payload, uint64_t ts) {
    ModelPush out;
    out.first.sequence = seq;
    if (frames == 0 || total == 0 || channels == 0) return out;
    const bool fits = frames == g_.frames && total == g_.total_channels && first < total &&
                      first + channels <= g_.total_channels &&
                      channels == std::min<unsigned>(total - first, g_.slice_channels) && first % g_.slice_channels == 0;
    if (!fits) {
      out.first.kind = BlockPushKind::GeometryMismatch;
      return out;
    }

    std::optional<ModelBlock> flushed;
    const bool fresh = present_count() == 0 && last_taken_ == 0;
    if (expected_ != 0 && seq < expected_) {
      if (expected_ - seq <= 1000) return out;  // late or duplicate
      restart_at(seq);                          // the sender restarted
    } else if (expected_ == 0 && fresh) {
      expected_ = seq;
    } else if (seq > expected_) {
      if (present_count() == 0) {
        restart_at(seq);
      } else {
        ModelBlock f;
        f.kind = BlockPushKind::IncompleteFlushed;
        f.sequence = expected_;
        f.missing = uint16_t(slices_ > present_count() ? slices_ - present_count() : 0);
        f.samples = take();
        last_taken_ = expected_;
        flushed = f;
        restart_at(seq);
      }
    }

    const unsigned index = first / g_.slice_channels;
    if (index <= 255) {
      if (ts != 0) timestamp_ = ts;
      block_flags_ |= flags;
      std::vector<float> logical(size_t(channels) * frames);  // [c][f]
      for (unsigned c = 0; c < channels; ++c)
        for (unsigned f = 0; f < frames; ++f)
          logical[c * frames + f] = (flags & 1) ? payload[f * channels + c] : payload[c * frames + f];
      ((flags & 1) ? frame_major_copy_ : channel_major_copy_)[index] = logical;
      present_[index] = true;
    }
    const bool complete = slices_ != 0 && present_count() >= slices_;

    if (complete) {
      ModelBlock c;
      c.kind = BlockPushKind::Complete;
      c.sequence = seq;
      c.samples = take();
      last_taken_ = seq;
      restart_at(seq + 1);
      if (flushed) {
        out.first = *flushed;
        out.second = c;
      } else {
        out.first = c;
      }
      return out;
    }
    if (flushed) out.first = *flushed;
    return out;
  }

  uint32_t expected() const { return expected_; }
  uint32_t last_taken() const { return last_taken_; }
  uint64_t timestamp() const { return timestamp_; }
  const Mask& taken_mask() const { return taken_mask_; }

 private:
  void clear() {
    present_.assign(slices_, false);
    frame_major_copy_.assign(slices_, std::nullopt);
    channel_major_copy_.assign(slices_, std::nullopt);
    timestamp_ = 0;
    block_flags_ = 0;
  }

  unsigned present_count() const { return unsigned(std::count(present_.begin(), present_.end(), true)); }

  std::vector<float> take() {
    taken_mask_ = {};
    for (unsigned i = 0; i < slices_; ++i)
      if (present_[i]) taken_mask_[i / 64] |= uint64_t(1) << (i % 64);
    const auto& copies = (block_flags_ & 1) ? frame_major_copy_ : channel_major_copy_;
    std::vector<float> out(size_t(g_.frames) * g_.total_channels, 0.0f);
    for (unsigned ch = 0; ch < g_.total_channels; ++ch) {
      const unsigned i = ch / g_.slice_channels;
      if (!present_[i] || !copies[i]) continue;
      const unsigned c = ch - i * g_.slice_channels;
      for (unsigned f = 0; f < g_.frames; ++f) out[size_t(f) * g_.total_channels + ch] = (*copies[i])[c * g_.frames + f];
    }
    return out;
  }

  BlockGeometry g_{};
  unsigned slices_ = 0;
  uint32_t expected_ = 0;
  uint32_t last_taken_ = 0;
  uint64_t timestamp_ = 0;
  uint8_t block_flags_ = 0;
  std::vector<bool> present_;
  std::vector<std::optional<std::vector<float>>> frame_major_copy_;
  std::vector<std::optional<std::vector<float>>> channel_major_copy_;
  Mask taken_mask_{};
};

// One push the stream generator makes.
struct SlicePush {
  uint32_t sequence;
  unsigned first, channels, total, frames;
  uint8_t flags;
  uint64_t timestamp;
};

class Rng {
 public:
  explicit Rng(uint32_t seed) : gen_(seed) {}
  uint32_t below(uint32_t n) { return n ? uint32_t(gen_() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  float sample() { return float(int32_t(gen_() >> 8) - (1 << 23)) / float(1 << 23); }

 private:
  std::mt19937 gen_;
};

std::string describe(const SlicePush& p) {
  return "seq " + std::to_string(p.sequence) + " first " + std::to_string(p.first) + " channels " +
         std::to_string(p.channels) + " total " + std::to_string(p.total) + " frames " + std::to_string(p.frames) +
         " flags " + std::to_string(p.flags);
}

// Compares one handed-out block; returns false (after reporting) on the first difference.
bool same_block(const BlockPushResult& got, const ModelBlock& want, const std::string& where) {
  EXPECT_EQ(int(got.kind), int(want.kind)) << where;
  if (got.kind != want.kind) return false;
  EXPECT_EQ(got.sequence, want.sequence) << where;
  EXPECT_EQ(got.missing_slices, want.missing) << where;
  if (want.samples.empty()) {
    EXPECT_EQ(got.samples, nullptr) << where;
    EXPECT_EQ(got.sample_count, 0u) << where;
    return got.sequence == want.sequence && got.samples == nullptr;
  }
  EXPECT_NE(got.samples, nullptr) << where;
  EXPECT_EQ(got.sample_count, want.samples.size()) << where;
  if (got.samples == nullptr || got.sample_count != want.samples.size()) return false;
  if (std::memcmp(got.samples, want.samples.data(), want.samples.size() * sizeof(float)) != 0) {
    for (size_t i = 0; i < want.samples.size(); ++i) {
      if (std::memcmp(&got.samples[i], &want.samples[i], sizeof(float)) != 0) {
        ADD_FAILURE() << where << ": sample " << i << " is " << got.samples[i] << ", model " << want.samples[i];
        break;
      }
    }
    return false;
  }
  return got.sequence == want.sequence && got.missing_slices == want.missing;
}

struct StreamShape {
  BlockGeometry geometry;
  unsigned loss_percent;
  unsigned duplicate_percent;
  unsigned delay_percent;
  int layout;  // 0 channel-major, 1 frame-major, 2 either per slice
};

StreamShape random_shape(Rng& rng) {
  static const uint16_t kWidths[] = {1, 2, 4, 8, 16, 32};
  static const uint16_t kFrames[] = {1, 2, 3, 5, 8, 16};
  StreamShape s{};
  if (rng.chance(5)) {
    s.geometry = {256, 1, 2};  // every bit of the mask
  } else {
    s.geometry.slice_channels = kWidths[rng.below(6)];
    s.geometry.total_channels = uint16_t(1 + rng.below(std::min<uint32_t>(96, 8u * s.geometry.slice_channels)));
    s.geometry.frames = kFrames[rng.below(6)];
  }
  s.loss_percent = rng.below(4) == 0 ? 0 : rng.below(30);
  s.duplicate_percent = rng.below(15);
  s.delay_percent = rng.below(15);
  s.layout = int(rng.below(3));
  return s;
}

// How often each outcome came up over all streams, so the property covers every path.
struct Coverage {
  uint64_t complete = 0, flushed = 0, pending = 0, mismatch = 0, late_or_stored = 0;
};

// Runs one seeded stream through both assemblers; returns false after the first divergence. With
// hold, the real assembler holds the payloads in batches of random length: each batch's payloads stay
// readable until it is released and are then overwritten, as a receive batch's buffers are.
bool run_stream(uint32_t seed, int pushes, Coverage& cover, bool hold = false) {
  Rng rng(seed);
  const StreamShape shape = random_shape(rng);
  const BlockGeometry& g = shape.geometry;
  BlockAssembler real;
  ReferenceAssembler model;
  if (!real.configure(g)) {
    ADD_FAILURE() << "seed " << seed << ": configure refused a valid geometry";
    return false;
  }
  model.configure(g);
  const unsigned slices = (g.total_channels + g.slice_channels - 1) / g.slice_channels;

  uint32_t next_block = rng.chance(20) ? 0 : (rng.chance(20) ? 0xFFFFFFFFu - rng.below(40) : rng.below(1u << 31));
  std::vector<SlicePush> queue;    // this block's slices, in sending order
  std::vector<SlicePush> delayed;  // slices held back to arrive later
  std::vector<float> payload;
  Rng batches(seed ^ 0x9e3779b9u);
  std::vector<std::vector<float>> held;  // this batch's payloads, in the order pushed
  if (hold) real.hold_payloads();

  for (int n = 0; n < pushes; ++n) {
    if (hold && batches.chance(15)) {
      real.release_payloads();
      for (std::vector<float>& h : held) std::fill(h.begin(), h.end(), -777.0f);
      held.clear();
      real.hold_payloads();
    }
    // Owner-side resets now and then.
    if (rng.chance(1)) {
      const uint32_t at = rng.chance(50) ? 0 : next_block + rng.below(3);
      real.restart_at(at);
      model.restart_at(at);
    }
    if (queue.empty()) {
      // The sender's next block, or a jump: restart far back, replay a little back, or skip ahead.
      const uint32_t r = rng.below(100);
      if (r < 2) next_block -= 1001 + rng.below(100000);
      else if (r < 4) next_block -= 1 + rng.below(1000);
      else if (r < 6) next_block += 2 + rng.below(50);
      const uint64_t ts = rng.chance(30) ? 0 : 1 + uint64_t(next_block) * 1000;
      for (unsigned i = 0; i < slices; ++i) {
        const unsigned first = i * g.slice_channels;
        const unsigned ch = std::min<unsigned>(g.slice_channels, g.total_channels - first);
        const uint8_t layout = shape.layout == 2 ? uint8_t(rng.below(2)) : uint8_t(shape.layout);
        const uint8_t flags = uint8_t(layout | (rng.chance(20) ? 0x04 : 0));
        if (rng.chance(shape.loss_percent)) continue;
        SlicePush p{next_block, first, ch, g.total_channels, g.frames, flags, rng.chance(20) ? 0 : ts + rng.below(999)};
        queue.push_back(p);
        if (rng.chance(shape.duplicate_percent)) queue.push_back(p);
      }
      for (size_t i = queue.size(); i > 1; --i) std::swap(queue[i - 1], queue[rng.below(uint32_t(i))]);
      ++next_block;
      if (queue.empty()) continue;
    }

    SlicePush p;
    if (!delayed.empty() && rng.chance(10)) {
      const size_t k = rng.below(uint32_t(delayed.size()));
      p = delayed[k];
      delayed.erase(delayed.begin() + long(k));
    } else {
      p = queue.back();
      queue.pop_back();
      if (rng.chance(shape.delay_percent) && delayed.size() < 64) {
        delayed.push_back(p);
        continue;
      }
    }
    // Now and then a slice of another shape, or an empty one.
    const uint32_t bad = rng.below(100);
    if (bad == 0) p.frames = g.frames + 1;
    else if (bad == 1) p.total = g.total_channels + 1;
    else if (bad == 2 && g.slice_channels > 1) p.first += 1;
    else if (bad == 3 && p.channels > 1) p.channels -= 1;
    else if (bad == 4) p.channels = 0;

    payload.resize(size_t(p.channels) * p.frames);
    for (float& x : payload) x = rng.sample();

    const std::string where = "seed " + std::to_string(seed) + " push " + std::to_string(n) + " (" + describe(p) +
                              ") geometry " + std::to_string(g.total_channels) + "/" +
                              std::to_string(g.slice_channels) + "/" + std::to_string(g.frames);
    const ModelPush want = model.push(p.sequence, p.first, p.channels, p.total, p.frames, p.flags, payload, p.timestamp);
    const float* samples = payload.data();
    if (hold) {
      held.push_back(payload);
      samples = held.back().data();
    }
    const BlockPushResult got = real.push_slice(p.sequence, uint16_t(p.first), uint16_t(p.channels), uint16_t(p.total),
                                                uint16_t(p.frames), p.flags, samples, p.timestamp);
    if (!same_block(got, want.first, where)) return false;
    switch (got.kind) {
      case BlockPushKind::Complete: ++cover.complete; break;
      case BlockPushKind::IncompleteFlushed: ++cover.flushed; break;
      case BlockPushKind::GeometryMismatch: ++cover.mismatch; break;
      default: ++cover.late_or_stored; break;
    }

    BlockPushResult pending;
    const bool has_pending = real.take_pending(pending);
    EXPECT_EQ(has_pending, want.second.has_value()) << where;
    if (has_pending != want.second.has_value()) return false;
    if (has_pending && !same_block(pending, *want.second, where + " pending")) return false;
    if (has_pending) ++cover.pending;

    EXPECT_EQ(real.expected_sequence(), model.expected()) << where;
    EXPECT_EQ(real.last_taken_sequence(), model.last_taken()) << where;
    EXPECT_EQ(real.block_timestamp(), model.timestamp()) << where;
    EXPECT_EQ(real.taken_mask(), model.taken_mask()) << where;
    if (real.expected_sequence() != model.expected() || real.last_taken_sequence() != model.last_taken() ||
        real.block_timestamp() != model.timestamp() || real.taken_mask() != model.taken_mask())
      return false;
  }
  return true;
}

TEST(BlockAssembler, MatchesTheReferenceModelOverRandomSliceStreams) {
  Coverage cover;
  for (uint32_t seed = 1; seed <= 250; ++seed) {
    if (!run_stream(seed, 2000, cover)) break;  // one divergence is reported, not thousands
  }
  EXPECT_GT(cover.complete, 10000u);
  EXPECT_GT(cover.flushed, 1000u);
  // A flush restarts collection with the one new slice, so a flushing push completes only a one-slice
  // block, and a one-slice block is never left incomplete: no push leaves a pending result.
  EXPECT_EQ(cover.pending, 0u);
  EXPECT_GT(cover.mismatch, 1000u);
  EXPECT_GT(cover.late_or_stored, 10000u);
}

TEST(BlockAssembler, HoldingPayloadsInBatchesMatchesTheReferenceModel) {
  Coverage cover;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    if (!run_stream(seed, 2000, cover, true)) break;
  }
  EXPECT_GT(cover.complete, 1000u);
  EXPECT_GT(cover.flushed, 100u);
  EXPECT_EQ(cover.pending, 0u);
}

}  // namespace
