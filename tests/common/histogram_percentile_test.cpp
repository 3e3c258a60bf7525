/*
 * Checks how a latency histogram is turned into a percentile and then into milliseconds text.
 * Durations fall into bins that widen by octave; a percentile walks the bins until the running
 * count reaches its target and answers with that bin's upper edge, limited by the recorded
 * maximum. The tests fill bins, count and maximum by hand where they need combinations that real
 * samples would not give.
 */
#include "common/audio/histogram_percentile.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::driver {
namespace {

LatencyHistogram histogram_of(std::initializer_list<uint64_t> durations_ns) {
  LatencyHistogram h;
  for (uint64_t d : durations_ns) {
    ++h.bins[latency_bin(d)];
    ++h.count;
    if (d > h.max_ns) h.max_ns = d;
  }
  return h;
}

// The text is copied into a string before the temporary MsText goes away.
std::string ms(uint64_t ns) { return MsText(ns).c_str(); }

TEST(HistogramPercentile, FormatMsPrintsWholeMicrosecondsAndCapsAt99999999) {
  const struct {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "0.000"},
      {999, "0.000"},
      {1000, "0.001"},
      {4000, "0.004"},
      {1'234'567, "1.234"},
      {20'000'000, "20.000"},
      {99'999'999'000, "99999.999"},
      {99'999'999'999, "99999.999"},
      {100'000'000'000, "99999.999"},
      {UINT64_MAX, "99999.999"},
  };
  // Digits below a microsecond are cut, not rounded: 1,234,567 ns gives 1.234.
  for (const auto& c : cases) EXPECT_EQ(ms(c.ns), c.text) << c.ns;
}

TEST(HistogramPercentile, BinUpperEdgesFollowTheOctaveSteps) {
  // Steps are 1 µs up to 16 µs, then double each eight bins: bin 16 ends at 18 µs, bin 24 at 36
  // µs. Bin 152 has no upper edge and answers 0.
  const struct {
    uint32_t bin;
    uint64_t edge_ns;
  } cases[] = {{0, 1000},   {3, 4000},   {7, 8000},       {8, 9000},         {15, 16000},
               {16, 18000}, {23, 32000}, {24, 36000},     {151, 2'097'152'000}, {152, 0}};
  for (const auto& c : cases) EXPECT_EQ(latency_bin_upper_edge_ns(c.bin), c.edge_ns) << c.bin;
  for (uint32_t b = 0; b < LatencyHistogram::kOverflowBin; ++b) {
    // An edge belongs to the next bin: 3999 ns is in bin 3, 4000 ns in bin 4.
    EXPECT_EQ(latency_bin(latency_bin_upper_edge_ns(b) - 1), b) << "last ns of bin " << b;
    EXPECT_EQ(latency_bin(latency_bin_upper_edge_ns(b)), b + 1) << "first ns after bin " << b;
  }
}

TEST(HistogramPercentile, EmptyHistogramGivesZero) {
  LatencyHistogram h;
  for (double q : {0.5, 0.99, 0.9999}) EXPECT_EQ(histogram_percentile(h, q), 0u);
  EXPECT_EQ(ms(histogram_percentile(h, 0.99)), "0.000");
  EXPECT_EQ(ms(h.max_ns), "0.000");
}

TEST(HistogramPercentile, AllSamplesInBinThreeGiveItsEdgeUnlessTheMaxIsSmaller) {
  const LatencyHistogram wide = histogram_of({3000, 3500, 3999, 3999});
  // The edge of bin 3 is 4000 ns, but the maximum of 3999 is smaller and wins, and is cut to
  // 0.003.
  for (double q : {0.5, 0.99, 0.999, 0.9999}) EXPECT_EQ(ms(histogram_percentile(wide, q)), "0.003") << q;
  LatencyHistogram edge = wide;
  edge.max_ns = 4000;  // a maximum at the edge itself
  for (double q : {0.5, 0.99, 0.999, 0.9999}) EXPECT_EQ(ms(histogram_percentile(edge, q)), "0.004") << q;
  LatencyHistogram above = wide;
  above.max_ns = 7000;  // a maximum taken from elsewhere: the edge
  EXPECT_EQ(histogram_percentile(above, 0.99), 4000u);
}

TEST(HistogramPercentile, TargetIsTheCeilingOfTheFractionOfTheCount) {
  LatencyHistogram h;
  h.bins[1] = 990;
  h.bins[20] = 9;
  h.bins[40] = 1;
  h.count = 1000;
  // Above the edge of bin 40, so the maximum does not limit the results below.
  h.max_ns = 300'000;
  EXPECT_EQ(histogram_percentile(h, 0.5), 2000u);
  EXPECT_EQ(histogram_percentile(h, 0.99), 2000u) << "990 of 1000 reach the target 990";
  // The target is 999, which 990 + 9 reaches exactly in bin 20.
  EXPECT_EQ(histogram_percentile(h, 0.999), latency_bin_upper_edge_ns(20));
  EXPECT_EQ(histogram_percentile(h, 0.9999), latency_bin_upper_edge_ns(40)) << "ceil(99.99) = 100 lands in bin 40";
  EXPECT_EQ(histogram_percentile(h, 1.0), latency_bin_upper_edge_ns(40));
}

TEST(HistogramPercentile, OverflowBinAndUnreachedTargetGiveTheMax) {
  LatencyHistogram h;
  h.bins[0] = 1;
  h.bins[LatencyHistogram::kOverflowBin] = 1;
  h.count = 2;
  h.max_ns = 5'000'000'000;
  EXPECT_EQ(histogram_percentile(h, 0.99), 5'000'000'000u);
  EXPECT_EQ(ms(histogram_percentile(h, 0.99)), "5000.000");
  LatencyHistogram short_bins;
  short_bins.bins[2] = 1;
  // The target is ceil(4.95) = 5, but the bins add up to 1, so the walk ends without reaching it
  // and the maximum answers.
  short_bins.count = 5;  // more than the bins hold
  short_bins.max_ns = 2500;
  EXPECT_EQ(histogram_percentile(short_bins, 0.99), 2500u);
}

}  // namespace
}  // namespace kel::driver
