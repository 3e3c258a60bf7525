#include "driver/bridge/drift_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

// Leaves the resampler (reset first) at the given phase in [0, 1) through one interpolating call:
// two frames at step 2 + phase put the next output frame at 2 + phase, i.e. phase into the next block.
void set_phase(DriftResampler& rs, double phase) {
  rs.reset();
  const std::vector<float> two(size_t(2) * rs.channels(), 0.0f);
  rs.process(two.data(), 2, 1.0 / (2.0 + phase));
}

// Deterministic block sizes 1..max for the long-run tests.
class BlockSizes {
 public:
  explicit BlockSizes(uint32_t max) : max_(max) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return 1 + (state_ >> 8) % max_;
  }

 private:
  uint32_t max_;
  uint32_t state_ = 12345;
};

struct BypassCase {
  double ratio;
  double phase;
  bool bypass;
  double phase_after_bypass;  // meaningful when bypass
};

TEST(DriftResamplerTest, BypassFollowsRatioAndPhaseThresholds) {
  const BypassCase cases[] = {
      {1.0, 0.0, true, 0.0},
      {1.0 + 2.9e-6, 0.0, true, 0.0},
      {1.0 - 2.9e-6, 0.0, true, 0.0},
      {1.0 + 3.1e-6, 0.0, false, 0.0},
      {1.0 - 3.1e-6, 0.0, false, 0.0},
      {1.0001, 0.0, false, 0.0},
      {1.0, 0.5e-6, true, 0.5e-6},        // below 1e-6: bypass, phase kept
      {1.0, 2e-6, false, 0.0},            // 1e-6 <= phase < 3e-6: interpolate
      {1.0 + 2.9e-6, 1.5e-6, false, 0.0},
      {1.0, 3.5e-6, true, 0.0},           // phase >= 3e-6: back to 0, bypass
      {1.0 - 2.9e-6, 0.25, true, 0.0},
      {1.0 + 3.1e-6, 0.25, false, 0.0},
  };
  for (const BypassCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " phase " << c.phase);
    DriftResampler rs(2);
    set_phase(rs, c.phase);
    ASSERT_NEAR(rs.phase(), c.phase, 1e-12);
    const uint64_t bypass0 = rs.bypass_calls();
    const uint64_t interp0 = rs.interpolated_calls();
    const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float* out = rs.process(in, 4, c.ratio);
    EXPECT_EQ(rs.bypass_calls() - bypass0, c.bypass ? 1u : 0u);
    EXPECT_EQ(rs.interpolated_calls() - interp0, c.bypass ? 0u : 1u);
    if (c.bypass) {
      EXPECT_EQ(rs.out_frames(), 4u);
      EXPECT_EQ(std::memcmp(out, in, sizeof(in)), 0);
      EXPECT_NEAR(rs.phase(), c.phase_after_bypass, 1e-12);
    }
  }
}

TEST(DriftResamplerTest, InterpolatesInSinglePrecisionAndExtrapolatesTheLastFrame) {
  DriftResampler rs(2);
  // Frames (ch0, ch1); step 1.25 puts outputs at 0, 1.25, 2.5 and 3.75 (past the last pair).
  const float in[8] = {0.0f, 1.0f, 1.0f, -1.0f, 4.0f, 0.5f, 9.0f, 2.0f};
  const float* out = rs.process(in, 4, 0.8);
  ASSERT_EQ(rs.out_frames(), 4u);
  const float expected[8] = {0.0f, 1.0f, 1.75f, -0.625f, 6.5f, 1.25f, 12.75f, 3.125f};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(expected)), 0);
  EXPECT_DOUBLE_EQ(rs.phase(), 1.0);  // 5.0 - 4 frames
  EXPECT_EQ(rs.interpolated_calls(), 1u);
}

TEST(DriftResamplerTest, SingleFrameBlocksExtrapolateFromTheLastFrameOfThePreviousCall) {
  DriftResampler rs(1);
  const float first = 2.0f;
  const float* out = rs.process(&first, 1, 2.0);  // outputs at 0 and 0.5; last frame starts at 0
  ASSERT_EQ(rs.out_frames(), 2u);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[1], 3.0f);  // (((2 - 0) + 2) - 2) * 0.5 + 2
  const float second = 3.0f;
  out = rs.process(&second, 1, 2.0);
  ASSERT_EQ(rs.out_frames(), 2u);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[1], 3.5f);  // the previous call's 2 is the frame before
}

TEST(DriftResamplerTest, ResetClearsPhaseOutputAndLastFrame) {
  DriftResampler rs(1);
  const float a[3] = {5.0f, 6.0f, 7.0f};
  rs.process(a, 3, 0.7);
  ASSERT_NE(rs.phase(), 0.0);
  rs.reset();
  EXPECT_EQ(rs.phase(), 0.0);
  EXPECT_EQ(rs.out_frames(), 0u);
  const float one = 1.0f;
  const float* out = rs.process(&one, 1, 2.0);
  ASSERT_EQ(rs.out_frames(), 2u);
  EXPECT_EQ(out[1], 1.5f);  // extrapolated from a zero last frame, not from 7
}

TEST(DriftResamplerTest, BlockEdgesCarryThePhaseSoSplitInputMatchesOneCall) {
  for (double ratio : {0.8, 1.6}) {  // steps 1.25 and 0.625, exact in binary
    SCOPED_TRACE(ratio);
    std::vector<float> ramp(40);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    DriftResampler whole(1);
    const float* w = whole.process(ramp.data(), 40, ratio);
    const std::vector<float> expected(w, w + whole.out_frames());

    DriftResampler split(1);
    std::vector<float> got;
    uint32_t at = 0;
    for (uint32_t len : {7u, 1u, 13u, 19u}) {
      const float* o = split.process(ramp.data() + at, len, ratio);
      got.insert(got.end(), o, o + split.out_frames());
      at += len;
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    for (size_t k = 0; k < got.size(); ++k) ASSERT_FLOAT_EQ(got[k], float(double(k) / ratio));
  }
}

TEST(DriftResamplerTest, OversizedCallPassesInputThroughInsteadOfDroppingFrames) {
  DriftResampler rs(2);
  std::vector<float> big(size_t(3000) * 2);
  for (size_t i = 0; i < big.size(); ++i) big[i] = float(i);
  set_phase(rs, 0.5);
  const float* out = rs.process(big.data(), 3000, 1.0001);
  EXPECT_EQ(out, big.data());
  EXPECT_EQ(rs.out_frames(), 3000u);
  EXPECT_EQ(rs.phase(), 0.0);
  EXPECT_EQ(rs.overflow_calls(), 1u);
  out = rs.process(big.data(), 3000, 1.0);  // too big to bypass into the output as well
  EXPECT_EQ(out, big.data());
  EXPECT_EQ(rs.out_frames(), 3000u);
  EXPECT_EQ(rs.overflow_calls(), 2u);
  // A call whose output just fits is still resampled.
  out = rs.process(big.data(), 2100, 1.021);
  EXPECT_NE(out, big.data());
  EXPECT_EQ(rs.out_frames(), 2145u);
  EXPECT_EQ(rs.overflow_calls(), 2u);
}

TEST(DriftResamplerTest, CappedCallCarriesANegativePhaseAndInterpolatesAcrossTheBlockEdge) {
  DriftResampler rs(1);
  const float a[4] = {0.0f, 1.0f, 2.0f, 3.0f};
  // Step 0.8: outputs at 0, 0.8, 1.6, 2.4, 3.2; capped at 4 the next one (3.2) is 0.8 frames
  // before the next block.
  rs.process(a, 4, 1.25, 4);
  ASSERT_EQ(rs.out_frames(), 4u);
  EXPECT_NEAR(rs.phase(), -0.8, 1e-12);
  const float b[2] = {14.0f, 15.0f};
  const float* out = rs.process(b, 2, 1.25);
  ASSERT_EQ(rs.out_frames(), 4u);  // at -0.8, 0.0, 0.8 and 1.6
  EXPECT_FLOAT_EQ(out[0], 3.0f + 11.0f * 0.2f);
  EXPECT_FLOAT_EQ(out[1], 14.0f);
  EXPECT_FLOAT_EQ(out[2], 14.8f);
  EXPECT_FLOAT_EQ(out[3], 15.6f);
}

TEST(DriftResamplerTest, DelayedCallsInterpolateEveryOutputAcrossAnyBlockSplit) {
  // A stream in blocks of 1..300 frames comes out as the linear interpolation of the whole input
  // at positions k / ratio, one frame late: nothing is extrapolated, skipped or repeated.
  constexpr double kRatio = 1.0 + 3e-4;
  DriftResampler rs(1);
  std::vector<float> input(200000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = float(std::sin(double(i) * 0.05));
  BlockSizes sizes(300);
  std::vector<float> out;
  size_t offset = 0;
  while (offset < input.size()) {
    const uint32_t frames = uint32_t(std::min<size_t>(sizes.next(), input.size() - offset));
    const float* o = rs.process_delayed(input.data() + offset, frames, kRatio);
    out.insert(out.end(), o, o + rs.out_frames());
    offset += frames;
    ASSERT_GE(rs.phase(), -1.0);
    ASSERT_LT(rs.phase(), 0.0);
  }
  // The outputs are exactly those positions before the last input frame.
  EXPECT_EQ(out.size(), size_t(std::ceil(double(input.size() - 1) * kRatio - 1e-6)));
  const double step = 1.0 / kRatio;
  double pos = 0.0;
  for (size_t k = 0; k < out.size(); ++k, pos += step) {
    const size_t d = size_t(pos);
    const double want = input[d] + (double(input[d + 1]) - input[d]) * (pos - double(d));
    ASSERT_NEAR(out[k], want, 1e-6) << k;
  }
}

TEST(DriftResamplerTest, DelayedOneFrameBlockWaitsForTheNextFrame) {
  DriftResampler rs(1);
  const float a = 1.0f;
  const float b = 3.0f;
  rs.process_delayed(&a, 1, 1.25);  // position 0 is the block's last frame: it waits
  EXPECT_EQ(rs.out_frames(), 0u);
  EXPECT_DOUBLE_EQ(rs.phase(), -1.0);
  const float* out = rs.process_delayed(&b, 1, 1.25);  // positions -1 and -0.2 lie before frame 0
  ASSERT_EQ(rs.out_frames(), 2u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 2.6f);
  EXPECT_NEAR(rs.phase(), -0.4, 1e-12);
}

TEST(DriftResamplerTest, ProcessingNeverAllocates) {
  DriftResampler rs(8);
  std::vector<float> in(size_t(3000) * 8, 0.25f);
  kel::test::AllocationCounter counter;
  for (double ratio : {1.0, 1.0001, 0.999, 1.05, 0.95}) {
    rs.process(in.data(), 512, ratio);
    rs.process(in.data(), 2500, ratio);  // passed through
    const uint32_t need = rs.input_frames_for(512, ratio);
    rs.process(in.data(), need, ratio, 512);
    rs.process_delayed(in.data(), 512, ratio);
  }
  rs.reset();
  EXPECT_EQ(counter.count(), 0u);
}

// Long-run frame accounting at one ratio: a one-channel resampler fed blocks of 1..31 frames
// from a constant 64-frame input, with the running input and output totals.
class DriftResamplerAccountingTest : public testing::TestWithParam<double> {
 protected:
  const double ratio = GetParam();
  DriftResampler rs{1};
  std::vector<float> in = std::vector<float>(64, 0.5f);
  BlockSizes sizes{31};
  uint64_t total_in = 0;
  uint64_t total_out = 0;
};

constexpr uint32_t kCalls = 1000000;

TEST_P(DriftResamplerAccountingTest, OutputFramesTrackInputTimesRatioOverAMillionCalls) {
  for (uint32_t call = 0; call < kCalls; ++call) {
    const uint32_t frames = sizes.next();
    rs.process(in.data(), frames, ratio);
    total_in += frames;
    total_out += rs.out_frames();
    const double error = double(total_out) - double(total_in) * ratio;
    ASSERT_LE(std::fabs(error), 1.0) << "call " << call;
  }
  EXPECT_EQ(rs.interpolated_calls(), kCalls);
}

TEST_P(DriftResamplerAccountingTest, ReceiveUseOfRoundedUpInputYieldsFramesPlusMinusOne) {
  // The receive direction asks ceil(frames x ratio) input frames and resamples at 1 / ratio.
  for (uint32_t call = 0; call < kCalls; ++call) {
    const uint32_t frames = sizes.next();
    const uint32_t need = uint32_t(std::ceil(frames * ratio));
    rs.process(in.data(), need, 1.0 / ratio);
    ASSERT_LE(std::abs(int64_t(rs.out_frames()) - int64_t(frames)), 1) << "call " << call;
    total_in += need;
    total_out += rs.out_frames();
    ASSERT_LE(std::fabs(double(total_out) - double(total_in) / ratio), 1.0) << "call " << call;
  }
}

TEST_P(DriftResamplerAccountingTest, ReceiveUseOfInputFramesForYieldsExactlyFramesEveryCall) {
  for (uint32_t call = 0; call < kCalls; ++call) {
    const uint32_t frames = sizes.next();
    const uint32_t need = rs.input_frames_for(frames, 1.0 / ratio);
    ASSERT_LE(need, 64u);
    rs.process(in.data(), need, 1.0 / ratio, frames);
    ASSERT_EQ(rs.out_frames(), frames) << "call " << call;
    total_in += need;
    total_out += frames;
    ASSERT_LE(std::fabs(double(total_in) / ratio - double(total_out)), 1.0) << "call " << call;
  }
}

TEST_P(DriftResamplerAccountingTest, DelayedOutputTracksInputLessOneFrameTimesRatioOverAMillionCalls) {
  for (uint32_t call = 0; call < kCalls; ++call) {
    const uint32_t frames = sizes.next();
    rs.process_delayed(in.data(), frames, ratio);
    total_in += frames;
    total_out += rs.out_frames();
    const double error = double(total_out) - double(total_in - 1) * ratio;
    ASSERT_LE(std::fabs(error), 1.0) << "call " << call;
  }
}

INSTANTIATE_TEST_SUITE_P(DriftRatios, DriftResamplerAccountingTest,
                         testing::Values(1.0 + 5e-6, 1.0 - 5e-6, 1.0 + 1e-4, 1.0 - 1e-4, 1.0 + 1e-3,
                                         1.0 - 1e-3));

}  // namespace
}  // namespace kel::driver
