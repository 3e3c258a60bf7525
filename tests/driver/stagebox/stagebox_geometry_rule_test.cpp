/*
 * Checks two rules for stagebox rates with tables of cases. One turns a geometry into the rate and
 * channel counts in effect: per-rate counts win over overall counts, which win over defaults, and
 * each count is capped at 64. The other lists rates from a mask of candidates and the current
 * rate.
 */
#include "driver/stagebox/stagebox_geometry_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kel::driver::EffectiveGeometry;
using kel::driver::StageboxGeometry;

StageboxGeometry rule_geometry(uint32_t rate, uint16_t inputs, uint16_t outputs) {
  StageboxGeometry g;
  g.rate = rate;
  g.inputs = inputs;
  g.outputs = outputs;
  return g;
}

TEST(StageboxGeometryRule, EffectiveGeometryFollowsRateDefaultsPerRateCountsAndTheCap) {
  struct Case {
    const char* what;
    StageboxGeometry g;
    // The cases use slot 1 for 48000 and slot 3 for 96000; a slot that belongs to a rate other
    // than the current one is ignored.
    int per_rate_index;  // -1: none
    uint16_t per_in, per_out;
    EffectiveGeometry expected;
  };
  const std::vector<Case> cases = {
      {"rate 0 with counts is 48000", rule_geometry(0, 8, 6), -1, 0, 0, {48000, 8, 6}},
      {"no counts below 88200: 18 / 14", rule_geometry(44100, 0, 0), -1, 0, 0, {44100, 18, 14}},
      {"no counts from 88200: 14 / 14", rule_geometry(88200, 0, 0), -1, 0, 0, {88200, 14, 14}},
      {"overall counts are capped", rule_geometry(48000, 68, 70), -1, 0, 0, {48000, 64, 64}},
      {"per-rate counts of the rate win", rule_geometry(96000, 18, 14), 3, 8, 8, {96000, 8, 8}},
      {"per-rate outputs may be 0", rule_geometry(96000, 18, 14), 3, 8, 0, {96000, 8, 0}},
      {"per-rate counts are capped", rule_geometry(48000, 18, 14), 1, 68, 66, {48000, 64, 64}},
      {"a zero per-rate input keeps the defaults", rule_geometry(96000, 0, 0), 3, 0, 8, {96000, 14, 14}},
      {"another rate's entry does not count", rule_geometry(48000, 18, 14), 3, 8, 8, {48000, 18, 14}},
      {"a rate outside the table keeps the overall counts", rule_geometry(32000, 4, 2), -1, 0, 0, {32000, 4, 2}},
  };
  // Taken by value, because the per-rate slot is written into the case's geometry before the call.
  for (Case c : cases) {
    if (c.per_rate_index >= 0) {
      c.g.per_rate_inputs[c.per_rate_index] = c.per_in;
      c.g.per_rate_outputs[c.per_rate_index] = c.per_out;
    }
    EXPECT_EQ(kel::driver::effective_geometry(c.g), c.expected) << c.what;
  }
}

TEST(StageboxGeometryRule, RateListHoldsTheMaskedCandidatesAndTheCurrentRateInOrder) {
  struct Case {
    uint8_t mask;
    uint32_t rate;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {0x00, 48000, {48000, 96000}},
      {0x00, 44100, {44100, 48000, 96000}},
      {0x0A, 192000, {48000, 96000, 192000}},
      {0x02, 44100, {44100, 48000}},
      {0x08, 48000, {48000, 96000}},
      {0x08, 96000, {96000}},
      {0x01, 44100, {44100}},
      {0x30, 176400, {176400}},
  };
  for (const Case& c : cases) {
    // Three slots hold the longest list here, two masked candidates plus the current rate: mask
    // 0x0A at 192000 gives 48000, 96000, 192000. Mask 0 offers both candidates, and a current rate
    // that is also a candidate appears once.
    double out[3] = {-1, -1, -1};
    const size_t n = kel::driver::stagebox_rate_list(c.mask, c.rate, out);
    EXPECT_EQ(std::vector<double>(out, out + n), c.expected) << "mask " << int(c.mask) << " rate " << c.rate;
  }
}

}  // namespace
