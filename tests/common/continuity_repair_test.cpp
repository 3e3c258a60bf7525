#include "common/audio/continuity_repair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using kel::ContinuityAction;
using kel::ContinuityRepair;
using kel::ContinuityWindow;

constexpr float kTol = 1e-6f;

ContinuityWindow window(std::vector<float>& buf, uint32_t frames, uint16_t channels, uint32_t available = 0) {
  return ContinuityWindow{buf.data(), available ? available : frames, frames, channels};
}

// The decay curve as written down: v h00(t) + clamp(v - o, -0.3, 0.3) n h10(t), t = (i + 1) / n.
double curve(double v, double o, unsigned i, unsigned n) {
  const double t = double(i + 1) / n;
  const double h00 = 2 * t * t * t - 3 * t * t + 1;
  const double h10 = t * t * t - 2 * t * t + t;
  return v * h00 + std::clamp(v - o, -0.3, 0.3) * n * h10;
}

double fade(unsigned i, unsigned n) { return (1 - std::cos(i * M_PI / n)) / 2; }

TEST(ContinuityRepair, ConcealmentOfFourFramesFollowsTheHandComputedCurve) {
  ContinuityRepair r;
  const float last_two[] = {0.4f, 0.5f};
  r.record_last_samples(last_two, 2, 1);
  std::vector<float> buf(4, 9.0f);
  EXPECT_EQ(r.apply_concealment(window(buf, 4, 1)), ContinuityAction::Conceal);
  const float want[] = {0.478125f, 0.3f, 0.096875f, 0.0f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(buf[i], want[i], kTol) << i;
  EXPECT_EQ(buf[3], 0.0f);
}

TEST(ContinuityRepair, ConcealmentContinuesTheLastSlopeThenSilenceFollows) {
  ContinuityRepair r;
  const float last_two[] = {0.4f, 0.5f};
  r.record_last_samples(last_two, 2, 1);
  std::vector<float> buf(64, 9.0f);
  EXPECT_EQ(r.repair(window(buf, 64, 1), true, ContinuityAction::None), ContinuityAction::Conceal);
  EXPECT_GT(buf[0], 0.5f);  // still rising
  EXPECT_NEAR(buf[0], curve(0.5, 0.4, 0, 32), kTol);
  for (unsigned i = 0; i < 32; ++i) EXPECT_NEAR(buf[i], curve(0.5, 0.4, i, 32), kTol) << i;
  EXPECT_EQ(buf[31], 0.0f);
  for (unsigned i = 32; i < 64; ++i) EXPECT_EQ(buf[i], 0.0f) << i;
  EXPECT_FALSE(r.has_last());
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
    EXPECT_NEAR(buf[i], curve(0.1, -0.2, i, 4), kTol) << i;  // the same as a slope of 0.3
    const double t = (i + 1) / 4.0;
    const double unlimited = 0.1 * (2 * t * t * t - 3 * t * t + 1) + 1.0 * 4 * (t * t * t - 2 * t * t + t);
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
    const float limit = std::max(1.0f, std::fabs(c.last));
    for (bool partial : {false, true}) {
      ContinuityRepair r;
      const float history[] = {c.prev, c.prev, c.last, c.last};  // two frames, two channels
      r.record_last_samples(history, 2, 2);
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
      EXPECT_NEAR(buf[0], std::clamp(first, -double(limit), double(limit)), 1e-5);
    }
  }
}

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
      EXPECT_LE(std::fabs(x), std::max(1.0f, std::isfinite(h[1]) ? std::fabs(h[1]) : 0.0f));
    }
  }
}

TEST(ContinuityRepair, PartialRepairConcealsMissingChannelsAndFadesThemInNextBlock) {
  constexpr uint16_t C = 8;
  ContinuityRepair r;
  std::vector<float> prior(size_t(64) * C);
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
  EXPECT_EQ(r.apply_partial(window(next, 64, C), {}), ContinuityAction::Conceal);
  EXPECT_NEAR(next[0 * C + 4], 0.5 * fade(1, 32), 1e-7);
  for (unsigned f = 0; f < 64; ++f)
    for (unsigned k = 0; k < C; ++k) {
      const double want = (k >= 4 && f < 32) ? 0.5 * fade(f + 1, 32) : 0.5;
      EXPECT_NEAR(next[f * C + k], want, 1e-6) << f << "/" << k;
    }
  EXPECT_FALSE(r.has_pending());
  EXPECT_EQ(r.last(4), 0.5f);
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
    EXPECT_EQ(buf[f * 2 + 0], 1.0f);
    EXPECT_NEAR(buf[f * 2 + 1], g[f], 1e-6) << f;
  }
  EXPECT_FALSE(r.has_pending());
}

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

TEST(ContinuityRepair, CrossfadeOfEightFramesMatchesHandComputedRamp) {
  ContinuityRepair r;
  std::vector<float> buf(9);
  for (int i = 0; i < 9; ++i) buf[i] = float(i);
  EXPECT_EQ(r.apply_crossfade(window(buf, 8, 1, 9)), ContinuityAction::Crossfade);
  const float want[] = {0, 1, 2.0954915f, 3.3454915f, 4.6545085f, 5.9045085f, 7, 8};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(buf[i], want[i], 1e-5) << i;
  EXPECT_EQ(r.last(0), 8.0f);
  EXPECT_EQ(r.prev(0), 7.0f);
}

TEST(ContinuityRepair, CrossfadeLengthAndStartFollowTheBlockSize) {
  struct Case {
    uint32_t frames, length, start;
  };
  const Case cases[] = {{64, 32, 16}, {40, 32, 4}, {39, 29, 5}, {20, 15, 2}, {16, 12, 2}, {15, 4, 5}, {8, 4, 2}};
  for (const auto& c : cases) {
    ContinuityRepair r;
    std::vector<float> buf(c.frames + 1);
    for (uint32_t i = 0; i <= c.frames; ++i) buf[i] = float(i);
    ASSERT_EQ(r.apply_crossfade(window(buf, c.frames, 1, c.frames + 1)), ContinuityAction::Crossfade);
    for (uint32_t i = 0; i < c.start; ++i) EXPECT_EQ(buf[i], float(i)) << c.frames;
    for (uint32_t j = 1; j <= c.length; ++j) {
      const uint32_t at = c.start + j - 1;
      EXPECT_NEAR(buf[at], at + fade(j, c.length + 1), 1e-4) << c.frames << " at " << at;
    }
    for (uint32_t i = c.start + c.length; i < c.frames; ++i) EXPECT_EQ(buf[i], float(i + 1)) << c.frames;
  }
}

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
  std::vector<float> buf(12, 0.7f);
  EXPECT_EQ(r.repair(window(buf, 12, 1, 10), false, ContinuityAction::None), ContinuityAction::Conceal);
  for (float x : buf) EXPECT_EQ(x, 0.0f);  // no history: silence
}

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

TEST(ContinuityRepair, EmptyWindowsChangeNothing) {
  ContinuityRepair r;
  const float h[] = {0.1f, 0.2f};
  r.record_last_samples(h, 2, 1);
  std::vector<float> buf(8, 0.5f);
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
  std::vector<float> buf(size_t(65) * 80, 0.1f);
  kel::test::AllocationCounter counter;
  ContinuityRepair::ChannelSet missing;
  missing.set(3);
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, false, ContinuityAction::None);
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, true, ContinuityAction::None);
  r.apply_partial(ContinuityWindow{buf.data(), 64, 64, 80}, missing);
  r.repair(ContinuityWindow{buf.data(), 64, 64, 80}, false, ContinuityAction::None);
  r.repair(ContinuityWindow{buf.data(), 65, 64, 80}, false, ContinuityAction::Crossfade);
  r.apply_recovery(ContinuityWindow{buf.data(), 64, 64, 80});
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
