/*
 * Checks sample by sample how a ContinuityRepair hides lost audio, brings it back and drops a
 * spare frame. The tests pass interleaved float blocks through windows and compare the result with
 * two reference formulas, a decay curve and a raised-cosine fade, or with numbers worked out by
 * hand. The repair object carries state between calls: the last two recorded frames shape the next
 * concealment, and the set of pending channels decides what fades in afterwards. Calls on one
 * object therefore depend on their order, and a case that must not inherit history builds a fresh
 * object.
 */
#include "common/audio/continuity_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using kel::ContinuityAction;
using kel::ContinuityRepair;
using kel::ContinuityWindow;

constexpr float kTol = 1e-6f;

// The window borrows the vector's storage, so buf must outlive it and must not be resized while it
// is in use. An available count of 0 means "the same as frames", so this helper cannot describe a
// window that has no input at all.
ContinuityWindow window(std::vector<float>& buf, uint32_t frames, uint16_t channels, uint32_t available = 0) {
  return ContinuityWindow{buf.data(), available ? available : frames, frames, channels};
}

// The decay curve as written down: v h00(t) + clamp(v - o, -0.3, 0.3) n h10(t), t = (i + 1) / n.
double curve(double v, double o, unsigned i, unsigned n) {
  // Counting from i + 1 makes t reach exactly 1 on the last of the n frames, where both
  // polynomials are 0, so the decay ends in true silence.
  const double t = double(i + 1) / n;
  const double h00 = 2 * t * t * t - 3 * t * t + 1;
  const double h10 = t * t * t - 2 * t * t + t;
  // The slope is per frame while t spans n frames, hence the factor n. With v = 0.5, o = 0.4, n =
  // 4 and i = 0, t is 0.25, h00 is 0.84375 and h10 is 0.140625, giving 0.421875 + 0.1 * 4 *
  // 0.140625 = 0.478125.
  return v * h00 + std::clamp(v - o, -0.3, 0.3) * n * h10;
}

// Raised-cosine gain that is 0 at i = 0 and 1 at i = n. Callers count i from 1, so the first faded
// frame is already slightly audible and, where i reaches n, the last one has full gain; fade(1, 4)
// is about 0.146.
double fade(unsigned i, unsigned n) { return (1 - std::cos(i * M_PI / n)) / 2; }

// The expected numbers are literals, not calls to curve(), so an error shared by the formula and
// the implementation would still show. The block is shorter than 32 frames, so the decay is
// squeezed into the 4 frames there are.
TEST(ContinuityRepair, ConcealmentOfFourFramesFollowsTheHandComputedCurve) {
  ContinuityRepair r;
  const float last_two[] = {0.4f, 0.5f};
  r.record_last_samples(last_two, 2, 1);
  std::vector<float> buf(4, 9.0f);
  EXPECT_EQ(r.apply_concealment(window(buf, 4, 1)), ContinuityAction::Conceal);
  const float want[] = {0.478125f, 0.3f, 0.096875f, 0.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(buf[i], want[i], kTol) << i;
  // Exact equality on purpose: the decay has to land on zero itself, because the silence that
  // follows would otherwise start with a small step.
  EXPECT_EQ(buf[3], 0.0f);
}

// In a 64-frame block the decay takes the first 32 frames and the rest is zero. Concealment also
// uses up the history, so a second lost block has nothing to continue and is silent throughout.
TEST(ContinuityRepair, ConcealmentContinuesTheLastSlopeThenSilenceFollows) {
  ContinuityRepair r;
  const float last_two[] = {0.4f, 0.5f};
  r.record_last_samples(last_two, 2, 1);
  std::vector<float> buf(64, 9.0f);
  EXPECT_EQ(r.repair(window(buf, 64, 1), true, ContinuityAction::None), ContinuityAction::Conceal);
  // The last slope of 0.1 per frame carries on before the decay wins: the first concealed sample
  // is about 0.592, above the last good 0.5.
  EXPECT_GT(buf[0], 0.5f);  // still rising
  EXPECT_NEAR(buf[0], curve(0.5, 0.4, 0, 32), kTol);
  for (unsigned i = 0; i < 32; ++i) EXPECT_NEAR(buf[i], curve(0.5, 0.4, i, 32), kTol) << i;
  EXPECT_EQ(buf[31], 0.0f);
  for (unsigned i = 32; i < 64; ++i) EXPECT_EQ(buf[i], 0.0f) << i;
  EXPECT_FALSE(r.has_last());
  // All bits of the set are pending, not just the bit of the one channel in the window.
  EXPECT_TRUE(r.pending().all());
  std::vector<float> again(64, 9.0f);
  EXPECT_EQ(r.repair(window(again, 64, 1), true, ContinuityAction::None), ContinuityAction::Conceal);
  for (float x : again) EXPECT_EQ(x, 0.0f);
}

TEST(ContinuityRepair, SlopeIsLimitedToThreeTenthsPerFrame) {
  ContinuityRepair r;
  const float last_two[] = {-0.9f, 0.1f};  // slope 1.0
  r.record_last_samples(last_two, 2, 1);
  std::vector<float> buf(4);
  r.apply_concealment(window(buf, 4, 1));
  for (unsigned i = 0; i < 4; ++i) {
    // A previous sample of -0.2 stands in for -0.9, since 0.1 - (-0.2) is exactly the permitted
    // slope of 0.3.
    EXPECT_NEAR(buf[i], curve(0.1, -0.2, i, 4), kTol) << i;  // the same as a slope of 0.3
    const double t = (i + 1) / 4.0;
    const double unlimited = 0.1 * (2 * t * t * t - 3 * t * t + 1) + 1.0 * 4 * (t * t * t - 2 * t * t + t);
    // The last frame is left out because limited and unlimited curves both end at 0 there. On
    // frame 0 they lie far apart: about 0.253 with the limit and 0.647 without it.
    if (i < 3) {
      EXPECT_GT(std::fabs(buf[i] - unlimited), 1e-3) << i;
    }
  }
}

TEST(ContinuityRepair, ConcealedSamplesStayWithinFullScaleOrTheLastGoodMagnitude) {
  struct Case {
    float prev, last;
  };
  const Case cases[] = {
      {0.69f, 0.99f},  {0.7f, 1.0f},   {-0.7f, -1.0f}, {0.2f, 0.5f},   {-0.3f, 0.0f},  {1.0f, 1.0f},
      {0.999f, 0.9999f}, {1.2f, 1.5f}, {-2.7f, -3.0f}, {-4.0f, 4.0f},  {4.0f, -4.0f},  {0.9f, 1.2f},
  };
  for (const auto& c : cases) {
    // The bound is full scale unless the last good sample was already louder. The previous sample
    // does not raise it, however large it was.
    const float limit = std::max(1.0f, std::fabs(c.last));
    for (bool partial : {false, true}) {
      ContinuityRepair r;
      const float history[] = {c.prev, c.prev, c.last, c.last};  // two frames, two channels
      r.record_last_samples(history, 2, 2);
      // The filler 5.0 is above the largest limit in the table, which is 4.0, so a sample that
      // concealment forgot to write would break the peak check.
      std::vector<float> buf(64 * 2, 5.0f);
      if (partial) {
        ContinuityRepair::ChannelSet missing;
        missing.set(0);
        missing.set(1);
        r.apply_partial(window(buf, 64, 2), missing);
      } else {
        r.apply_concealment(window(buf, 64, 2));
      }
      float peak = 0.0f;
      for (float x : buf) peak = std::max(peak, std::fabs(x));
      EXPECT_LE(peak, limit) << "prev " << c.prev << " last " << c.last << (partial ? " partial" : " whole");
      // The first concealed sample is still the curve whenever the curve stays in bounds.
      const double first = curve(c.last, c.prev, 0, 32);
      // For prev 0.7 and last 1.0 the bare curve starts at about 1.279, so 1.0 is expected here.
      // For 0.2 and 0.5 it starts at about 0.780 and must come through unclamped.
      EXPECT_NEAR(buf[0], std::clamp(first, -double(limit), double(limit)), 1e-5);
    }
  }
}

// What is held here is that the output stays finite and bounded, whichever of the two remembered
// samples is NaN or infinite. A finite last sample may still decay audibly.
TEST(ContinuityRepair, NonFiniteHistoryConcealsAsSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float histories[][2] = {{0.0f, nan}, {0.0f, inf}, {nan, 0.5f}, {-inf, 0.5f}};
  for (const auto& h : histories) {
    ContinuityRepair r;
    r.record_last_samples(h, 2, 1);
    std::vector<float> buf(8, 5.0f);
    r.apply_concealment(window(buf, 8, 1));
    for (float x : buf) {
      EXPECT_TRUE(std::isfinite(x));
      // A last sample that is not finite must not widen the bound, so it counts as 0 and the limit
      // becomes 1.0.
      EXPECT_LE(std::fabs(x), std::max(1.0f, std::isfinite(h[1]) ? std::fabs(h[1]) : 0.0f));
    }
  }
}

// Follows one object through two blocks: the first call conceals channels 4 to 7 and marks them
// pending, and the second call fades in just those channels and clears the marks.
TEST(ContinuityRepair, PartialRepairConcealsMissingChannelsAndFadesThemInNextBlock) {
  constexpr uint16_t C = 8;
  ContinuityRepair r;
  std::vector<float> prior(size_t(64) * C);
  // Each channel gets its own offset, so a decay that started from a neighbouring channel's
  // history would give visibly different numbers.
  for (unsigned f = 0; f < 64; ++f)
    for (unsigned k = 0; k < C; ++k) prior[f * C + k] = 0.001f * f + 0.05f * k;
  r.record_last_samples(prior.data(), 64, C);

  std::vector<float> buf(size_t(64) * C, 0.25f);
  ContinuityRepair::ChannelSet missing;
  for (unsigned k = 4; k < 8; ++k) missing.set(k);
  EXPECT_EQ(r.apply_partial(window(buf, 64, C), missing), ContinuityAction::Conceal);
  for (unsigned f = 0; f < 64; ++f)
    for (unsigned k = 0; k < C; ++k) {
      const float got = buf[f * C + k];
      if (k < 4) {
        // Compared exactly, because a channel that is present must not pass through any
        // arithmetic.
        EXPECT_EQ(got, 0.25f);
      } else {
        const double want = f < 32 ? curve(prior[63 * C + k], prior[62 * C + k], f, 32) : 0.0;
        EXPECT_NEAR(got, want, 1e-5) << f << "/" << k;
      }
    }
  EXPECT_EQ(r.pending().count(), 4u);
  EXPECT_TRUE(r.pending().test(4));

  // The next whole block: channels 4..7 fade in over 32 frames, the others pass untouched.
  std::vector<float> next(size_t(64) * C, 0.5f);
  // An empty missing set still serves the pending channels. The call reports Conceal although it
  // only fades in, whereas repair() reports Recover for the same work.
  EXPECT_EQ(r.apply_partial(window(next, 64, C), {}), ContinuityAction::Conceal);
  EXPECT_NEAR(next[0 * C + 4], 0.5 * fade(1, 32), 1e-7);
  for (unsigned f = 0; f < 64; ++f)
    for (unsigned k = 0; k < C; ++k) {
      const double want = (k >= 4 && f < 32) ? 0.5 * fade(f + 1, 32) : 0.5;
      EXPECT_NEAR(next[f * C + k], want, 1e-6) << f << "/" << k;
    }
  EXPECT_FALSE(r.has_pending());
  // The fade covers 32 of the 64 frames, so the last frame is the unscaled input and enters the
  // history as it came.
  EXPECT_EQ(r.last(4), 0.5f);
}

TEST(ContinuityRepair, PartialThenTwoLostBlocksThenAudioFollowTheHandComputedCurves) {
  // Blocks of 4 frames, 2 channels (interleaved).
  ContinuityRepair r;
  auto block = [](std::initializer_list<float> v) { return std::vector<float>(v); };
  auto expect_frames = [](const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    // ASSERT_EQ leaves only this lambda, which is enough to keep the loop below from indexing past
    // the shorter vector; the test itself goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << what << " sample " << i;
  };

  // Whole block: channel 0 ends 0.4, 0.5; channel 1 ends -0.2, 0.6 (a slope of 0.8, limited to 0.3).
  std::vector<float> good = block({0.1f, 0.0f, 0.2f, -0.6f, 0.4f, -0.2f, 0.5f, 0.6f});
  const std::vector<float> good_in = good;
  // A healthy block is returned unchanged, but this call is still needed: it records the two
  // frames from which the decay below starts.
  EXPECT_EQ(r.repair(window(good, 4, 2), false, ContinuityAction::None), ContinuityAction::None);
  expect_frames(good, good_in, "whole block");

  // Channel 1 missing: its decay from 0.6 with slope 0.3; channel 0 passes.
  std::vector<float> partial = block({0.55f, 9.0f, 0.6f, 9.0f, 0.65f, 9.0f, 0.7f, 9.0f});
  ContinuityRepair::ChannelSet missing;
  missing.set(1);
  // The 9.0 entries mark the missing channel's slots and must all be overwritten. The first
  // becomes 0.6 * 0.84375 + 0.3 * 4 * 0.140625 = 0.675.
  EXPECT_EQ(r.apply_partial(window(partial, 4, 2), missing), ContinuityAction::Conceal);
  expect_frames(partial, {0.55f, 0.675f, 0.6f, 0.45f, 0.65f, 0.15f, 0.7f, 0.0f}, "partial block");

  // First lost block: channel 0 decays from 0.7 with slope 0.05; channel 1 was concealed and has no
  // history left, so it stays silent.
  std::vector<float> lost1(8, 9.0f);
  EXPECT_EQ(r.repair(window(lost1, 4, 2), true, ContinuityAction::None), ContinuityAction::Conceal);
  // Channel 0 continues from the partial block's own last frames, 0.65 and 0.7, which shows that a
  // partial repair updates the history of the channels that arrived.
  expect_frames(lost1, {0.61875f, 0.0f, 0.375f, 0.0f, 0.11875f, 0.0f, 0.0f, 0.0f}, "first lost block");

  // Second lost block: no history at all, silence.
  std::vector<float> lost2(8, 9.0f);
  EXPECT_EQ(r.repair(window(lost2, 4, 2), true, ContinuityAction::None), ContinuityAction::Conceal);
  expect_frames(lost2, std::vector<float>(8, 0.0f), "second lost block");

  // Audio returns: both channels fade in along (1 - cos(i pi / 4)) / 2, the last frame whole.
  std::vector<float> back(8, 0.8f);
  // Both channels are pending by now, whether they were lost in the partial block or in the whole
  // ones, so one fade covers them together.
  EXPECT_EQ(r.repair(window(back, 4, 2), false, ContinuityAction::None), ContinuityAction::Recover);
  const float g1 = 0.8f * 0.14644661f, g2 = 0.8f * 0.5f, g3 = 0.8f * 0.85355339f;
  expect_frames(back, {g1, g1, g2, g2, g3, g3, 0.8f, 0.8f}, "first block back");

  // And the block after that passes untouched.
  std::vector<float> after(8, 0.8f);
  EXPECT_EQ(r.repair(window(after, 4, 2), false, ContinuityAction::None), ContinuityAction::None);
  expect_frames(after, std::vector<float>(8, 0.8f), "second block back");
  EXPECT_FALSE(r.has_pending());
}

TEST(ContinuityRepair, PendingChannelsFadeInOnlyThemselves) {
  ContinuityRepair r;
  const float h[] = {0.1f, 0.1f, 0.2f, 0.2f};
  r.record_last_samples(h, 2, 2);
  std::vector<float> hole(8, 0.0f);
  ContinuityRepair::ChannelSet missing;
  missing.set(1);
  r.apply_partial(window(hole, 4, 2), missing);
  std::vector<float> buf(8, 1.0f);
  EXPECT_EQ(r.repair(window(buf, 4, 2), false, ContinuityAction::None), ContinuityAction::Recover);
  const double g[] = {0.14644661, 0.5, 0.85355339, 1.0};
  for (unsigned f = 0; f < 4; ++f) {
    // Channel 0 was present in the previous block and is not pending, so it keeps full level from
    // the first frame while channel 1 rises beside it.
    EXPECT_EQ(buf[f * 2 + 0], 1.0f);
    EXPECT_NEAR(buf[f * 2 + 1], g[f], 1e-6) << f;
  }
  EXPECT_FALSE(r.has_pending());
}

// Called directly, apply_recovery fades in every channel even though nothing is pending on this
// fresh object. The result also becomes history, so a loss right afterwards has something to
// continue from.
TEST(ContinuityRepair, RecoveryFadesTheWholeWindowInAndLeavesTheLastFrameWhole) {
  ContinuityRepair r;
  std::vector<float> buf(16 * 2, 0.8f);
  EXPECT_EQ(r.apply_recovery(window(buf, 16, 2)), ContinuityAction::Recover);
  for (unsigned f = 0; f < 16; ++f)
    for (unsigned k = 0; k < 2; ++k) EXPECT_NEAR(buf[f * 2 + k], 0.8 * fade(f + 1, 16), 1e-6);
  EXPECT_EQ(buf[15 * 2], 0.8f);
  EXPECT_FALSE(r.has_pending());
  EXPECT_TRUE(r.has_last());
  EXPECT_EQ(r.last(0), 0.8f);
}

// The input is a ramp equal to its own frame index, so each output shows which frames were mixed.
// Eight frames give a blend of 4 starting at frame 2: the first blended value is 2 + fade(1, 5) =
// 2.0954915, and frames 6 and 7 hold inputs 7 and 8.
TEST(ContinuityRepair, CrossfadeOfEightFramesMatchesHandComputedRamp) {
  ContinuityRepair r;
  std::vector<float> buf(9);
  for (int i = 0; i < 9; ++i) buf[i] = float(i);
  EXPECT_EQ(r.apply_crossfade(window(buf, 8, 1, 9)), ContinuityAction::Crossfade);
  const float want[] = {0, 1, 2.0954915f, 3.3454915f, 4.6545085f, 5.9045085f, 7, 8};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(buf[i], want[i], 1e-5) << i;
  // The history holds the last two frames after the shift, so the spare input frame counts as
  // played.
  EXPECT_EQ(r.last(0), 8.0f);
  EXPECT_EQ(r.prev(0), 7.0f);
}

TEST(ContinuityRepair, CrossfadeLengthAndStartFollowTheBlockSize) {
  struct Case {
    uint32_t frames, length, start;
  };
  // The table brackets the changes of length: 32 at 40 frames and above, three quarters rounded
  // down from 39 to 16, and 4 at 15 and 8. The start is half of what remains, rounded down, as in
  // (39 - 29) / 2 = 5.
  const Case cases[] = {{64, 32, 16}, {40, 32, 4}, {39, 29, 5}, {20, 15, 2}, {16, 12, 2}, {15, 4, 5}, {8, 4, 2}};
  for (const auto& c : cases) {
    ContinuityRepair r;
    std::vector<float> buf(c.frames + 1);
    for (uint32_t i = 0; i <= c.frames; ++i) buf[i] = float(i);
    ASSERT_EQ(r.apply_crossfade(window(buf, c.frames, 1, c.frames + 1)), ContinuityAction::Crossfade);
    for (uint32_t i = 0; i < c.start; ++i) EXPECT_EQ(buf[i], float(i)) << c.frames;
    for (uint32_t j = 1; j <= c.length; ++j) {
      const uint32_t at = c.start + j - 1;
      // Dividing by length + 1 keeps the gain strictly between 0 and 1 inside the blend, so the
      // unmixed frames on either side join on without a repeat.
      EXPECT_NEAR(buf[at], at + fade(j, c.length + 1), 1e-4) << c.frames << " at " << at;
    }
    for (uint32_t i = c.start + c.length; i < c.frames; ++i) EXPECT_EQ(buf[i], float(i + 1)) << c.frames;
  }
}

TEST(ContinuityRepair, CrossfadeInAStreamDropsExactlyOneFrameWithoutAStep) {
  // Two channels carry ramps (k and -k/2 at input frame k); three blocks of 16 frames are cut from
  // 49 input frames, the middle one taking 17 and crossfading one away.
  constexpr uint16_t C = 2;
  auto input = [](uint32_t k, unsigned ch) { return ch == 0 ? float(k) : -0.5f * float(k); };
  ContinuityRepair r;
  std::vector<float> out;
  uint32_t next = 0;
  for (int b = 0; b < 3; ++b) {
    const uint32_t take = b == 1 ? 17 : 16;
    std::vector<float> buf(size_t(take) * C);
    for (uint32_t f = 0; f < take; ++f)
      for (unsigned ch = 0; ch < C; ++ch) buf[f * C + ch] = input(next + f, ch);
    const ContinuityAction want = b == 1 ? ContinuityAction::Crossfade : ContinuityAction::None;
    ASSERT_EQ(r.repair(window(buf, 16, C, take), false, b == 1 ? ContinuityAction::Crossfade : ContinuityAction::None),
              want);
    // Only the block's 16 frames go out. The seventeenth in the buffer has already been merged in
    // by the crossfade and would be heard twice.
    out.insert(out.end(), buf.begin(), buf.begin() + 16 * C);
    next += take;
  }
  ASSERT_EQ(next, 49u);
  ASSERT_EQ(out.size(), size_t(48) * C);  // one frame fewer than went in
  for (unsigned ch = 0; ch < C; ++ch) {
    const float unit = ch == 0 ? 1.0f : -0.5f;
    EXPECT_EQ(out[0 * C + ch], input(0, ch));
    EXPECT_EQ(out[47 * C + ch], input(48, ch));  // the stream ends on the last input frame
    for (uint32_t k = 1; k < 48; ++k) {
      // Every step is at least one input step and less than two: no frame repeated, no jump.
      const float step = (out[k * C + ch] - out[(k - 1) * C + ch]) / unit;
      EXPECT_GE(step, 1.0f - 1e-5f) << "channel " << ch << " frame " << k;
      EXPECT_LT(step, 2.0f) << "channel " << ch << " frame " << k;
    }
    // Inside the middle block, L = 12 starting at frame 2: frames 16..17 untouched, 18..29 blended,
    // 30..31 moved up by one.
    EXPECT_EQ(out[17 * C + ch], input(17, ch));
    for (uint32_t j = 1; j <= 12; ++j)
      EXPECT_NEAR(out[(17 + j) * C + ch], input(17 + j, ch) + unit * float(fade(j, 13)), 1e-5);
    EXPECT_EQ(out[30 * C + ch], input(31, ch));
    EXPECT_EQ(out[31 * C + ch], input(32, ch));
    EXPECT_EQ(out[32 * C + ch], input(33, ch));
  }
}

// Each refused call breaks one condition: no spare frame, fewer than 8 frames, or 81 channels. A
// refused crossfade leaves the samples alone and records no history, unlike repair(), which falls
// back to None and still remembers the block.
TEST(ContinuityRepair, CrossfadeNeedsOneSpareFrameAndAtLeastEightFrames) {
  ContinuityRepair r;
  std::vector<float> buf(200, 0.3f);
  EXPECT_EQ(r.apply_crossfade(window(buf, 64, 1, 64)), ContinuityAction::None);
  EXPECT_EQ(r.apply_crossfade(window(buf, 7, 1, 8)), ContinuityAction::None);
  EXPECT_EQ(r.apply_crossfade(window(buf, 8, 81, 9)), ContinuityAction::None);
  EXPECT_FALSE(r.has_last());
  for (float x : buf) EXPECT_EQ(x, 0.3f);
  // Through repair: no crossfade possible, so only the history is kept.
  EXPECT_EQ(r.repair(window(buf, 64, 1, 64), false, ContinuityAction::Crossfade), ContinuityAction::None);
  EXPECT_TRUE(r.has_last());
  std::vector<float> ok(65, 0.3f);
  EXPECT_EQ(r.repair(window(ok, 64, 1, 65), false, ContinuityAction::Crossfade), ContinuityAction::Crossfade);
}

TEST(ContinuityRepair, ShortWindowIsConcealedEvenWhenNotLost) {
  ContinuityRepair r;
  // The buffer holds all 12 frames although only 10 count as available, because concealment writes
  // the full length of the window.
  std::vector<float> buf(12, 0.7f);
  EXPECT_EQ(r.repair(window(buf, 12, 1, 10), false, ContinuityAction::None), ContinuityAction::Conceal);
  for (float x : buf) EXPECT_EQ(x, 0.0f);  // no history: silence
}

// A mute is treated like a loss for what follows: every channel becomes pending, so sound returns
// with a fade over the 8 frames and not with a click.
TEST(ContinuityRepair, MuteSilencesAndTheNextBlockFadesIn) {
  ContinuityRepair r;
  std::vector<float> buf(8, 0.7f);
  EXPECT_EQ(r.repair(window(buf, 8, 1), false, ContinuityAction::Mute), ContinuityAction::Mute);
  for (float x : buf) EXPECT_EQ(x, 0.0f);
  EXPECT_TRUE(r.pending().all());
  std::vector<float> next(8, 0.7f);
  EXPECT_EQ(r.repair(window(next, 8, 1), false, ContinuityAction::None), ContinuityAction::Recover);
  EXPECT_NEAR(next[0], 0.7 * fade(1, 8), 1e-6);
  EXPECT_EQ(next[7], 0.7f);
}

// History reaches only 80 channels. Whole concealment must zero the rest, or stale samples would
// be played, while a partial repair has no way to name them as missing and leaves them as they
// are.
TEST(ContinuityRepair, ChannelsBeyondEightyAreZeroedByConcealmentAndLeftByPartialRepair) {
  constexpr uint16_t C = 100;
  std::vector<float> block(size_t(4) * C, 0.2f);
  {
    ContinuityRepair r;
    r.record_last_samples(block.data(), 4, C);
    EXPECT_EQ(r.history_channels(), 80);
    std::vector<float> buf(size_t(4) * C, 0.9f);
    r.apply_concealment(window(buf, 4, C));
    for (unsigned f = 0; f < 4; ++f)
      for (unsigned k = 80; k < C; ++k) EXPECT_EQ(buf[f * C + k], 0.0f);
    // Guards against passing by silencing everything: a channel with history still decays, here
    // from 0.2 to about 0.169 on the first frame.
    EXPECT_NE(buf[0], 0.0f);
  }
  {
    ContinuityRepair r;
    r.record_last_samples(block.data(), 4, C);
    std::vector<float> buf(size_t(4) * C, 0.9f);
    ContinuityRepair::ChannelSet missing;
    missing.set(0);
    r.apply_partial(window(buf, 4, C), missing);
    for (unsigned f = 0; f < 4; ++f)
      for (unsigned k = 80; k < C; ++k) EXPECT_EQ(buf[f * C + k], 0.9f);
  }
}

// With a single frame there is no slope to measure. The first one fills both prev and last, which
// gives a slope of 0, and a later one moves the old last into prev.
TEST(ContinuityRepair, RememberingOneFrameShiftsTheOldLastIntoPrev) {
  ContinuityRepair r;
  const float a[] = {0.1f, 0.2f};
  r.record_last_samples(a, 1, 2);
  EXPECT_EQ(r.prev(0), 0.1f);
  EXPECT_EQ(r.last(0), 0.1f);
  EXPECT_FALSE(r.has_prev());
  const float b[] = {0.3f, 0.4f, 0.5f};
  r.record_last_samples(std::span<const float>(b, 3), 3);
  EXPECT_EQ(r.prev(0), 0.1f);  // known channel: the old last
  EXPECT_EQ(r.prev(2), 0.5f);  // new channel: the new sample
  EXPECT_EQ(r.last(2), 0.5f);
  EXPECT_TRUE(r.has_prev());
  EXPECT_EQ(r.history_channels(), 3);
}

// The last two frames are copied in pieces of fixed size: every channel count, each piece size and
// each overlap of the last piece, keeps exactly the block's own last two frames.
TEST(ContinuityRepair, RememberingTwoFramesKeepsEveryChannelOfTheLastTwo) {
  for (const uint16_t channels : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 18, 31, 32, 33, 64, 79, 80, 81, 96}) {
    SCOPED_TRACE(channels);
    const uint32_t frames = 5;
    // One frame more than the block, past its end, holds values the history must never take.
    std::vector<float> block(size_t(frames + 1) * channels);
    // Each sample holds its own index, so a misplaced copy shows where it came from. With 3
    // channels and 5 frames, prev(0) is 9 and last(0) is 12; the -1 values lie past the block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = i < size_t(frames) * channels ? float(i) : -1.0f;
    ContinuityRepair r;
    r.record_last_samples(block.data(), frames, channels);
    const uint16_t kept = std::min<uint16_t>(channels, ContinuityRepair::kMaxChannels);
    EXPECT_EQ(r.history_channels(), kept);
    for (uint16_t k = 0; k < kept; ++k) {
      EXPECT_EQ(r.prev(k), float(size_t(frames - 2) * channels + k)) << "channel " << k;
      EXPECT_EQ(r.last(k), float(size_t(frames - 1) * channels + k)) << "channel " << k;
    }
    for (uint16_t k = kept; k < ContinuityRepair::kMaxChannels; ++k) {
      EXPECT_EQ(r.prev(k), 0.0f) << "channel " << k;
      EXPECT_EQ(r.last(k), 0.0f) << "channel " << k;
    }
  }
}

TEST(ContinuityRepair, EmptyWindowsChangeNothing) {
  ContinuityRepair r;
  const float h[] = {0.1f, 0.2f};
  r.record_last_samples(h, 2, 1);
  std::vector<float> buf(8, 0.5f);
  // The three ways a window can be empty: null data, no channels, no frames. Even a call that says
  // the block is lost must then leave history, pending marks and samples untouched.
  const ContinuityWindow none[] = {{nullptr, 8, 8, 1}, {buf.data(), 8, 8, 0}, {buf.data(), 8, 0, 1}};
  for (const auto& w : none) {
    EXPECT_EQ(r.repair(w, true, ContinuityAction::None), ContinuityAction::None);
    EXPECT_EQ(r.apply_concealment(w), ContinuityAction::None);
    EXPECT_EQ(r.apply_partial(w, {}), ContinuityAction::None);
    EXPECT_EQ(r.apply_pending_recovery(w), ContinuityAction::None);
    EXPECT_EQ(r.apply_recovery(w), ContinuityAction::None);
    EXPECT_EQ(r.apply_crossfade(w), ContinuityAction::None);
  }
  EXPECT_TRUE(r.has_last());
  EXPECT_FALSE(r.has_pending());
  EXPECT_EQ(r.last(0), 0.2f);
  for (float x : buf) EXPECT_EQ(x, 0.5f);
}

TEST(ContinuityRepair, RepairNeverAllocates) {
  ContinuityRepair r;
  // Sized for 65 frames because the crossfade below needs one spare, and allocated before the
  // counter exists so that it stays out of the count.
  std::vector<float> buf(size_t(65) * 80, 0.1f);
  kel::test::AllocationCounter counter;
  ContinuityRepair::ChannelSet missing;
  missing.set(3);
  // The calls build on each other: a plain block gives history, the loss uses it, the partial
  // repair leaves channel 3 pending, and the next block brings it back before the crossfade and
  // the recovery.
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, false, ContinuityAction::None);
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, true, ContinuityAction::None);
  r.apply_partial(ContinuityWindow{buf.data(), 64, 64, 80}, missing);
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, false, ContinuityAction::None);
  r.repair(ContinuityWindow{buf.data(), 65, 64, 80}, false, ContinuityAction::Crossfade);
  r.apply_recovery(ContinuityWindow{buf.data(), 64, 64, 80});
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
