/*
 * Checks the modelled round-trip latency and the card budget that supplies its card part. The
 * model adds up frames for the card and the host buffers and divides by the rate, so the expected
 * values are written as frame sums. Inputs it cannot model have to be reported as unknown. The
 * budget tests then check the single segments and how the card's name is taken from an ALSA device
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "observation/card_latency_budget.h"
#include "observation/host_latency_model.h"

namespace {

// A valid input for the one card these tests treat as known. The box period stays at its default;
// tests that need another one set it themselves.
kel::driver::LatencyModelInput ultralite_input(uint32_t rate, uint32_t buffer) {
  kel::driver::LatencyModelInput in;
  in.rate = rate;
  in.host_buffer = buffer;
  in.latency_mode = "low";
  in.audio_device = "hw:UltraLiteMk3,0";
  return in;
}

// The card gives 96 + 34.95 + 19.1 + 12 + 34.95 + 80 = 277 frames and the host 64 + 96 + 64 = 224.
// Together that is 501 frames, and 501 / 48 = 10.4375 ms.
TEST(HostLatencyModel, UltraLiteAt48kWith64FramesIs501Frames) {
  const auto [known, ms] = kel::driver::model_round_trip_latency(ultralite_input(48000, 64));
  EXPECT_TRUE(known);
  EXPECT_NEAR(ms, 10.4375, 1e-9);
}

// Unknown input gives false together with 0.0 ms, so a caller has to look at the flag before it
// uses the time.
TEST(HostLatencyModel, UnknownInputsTable) {
  struct Case {
    const char* name;
    kel::driver::LatencyModelInput in;
  };
  // Edits a copy of the valid input, so each case differs from it in one field and that field
  // alone explains the result.
  auto with = [](auto edit) {
    auto in = ultralite_input(48000, 64);
    edit(in);
    return in;
  };
  const Case cases[] = {
      {"rate 192k has no card figures", ultralite_input(192000, 64)},
      {"CARD= names no known card", with([](auto& in) { in.audio_device = "hw:CARD=UltraLiteMk3,DEV=0"; })},
      {"empty device", with([](auto& in) { in.audio_device = ""; })},
      {"rate 0", ultralite_input(0, 64)},
      {"buffer 0", ultralite_input(48000, 0)},
      {"other card", with([](auto& in) { in.audio_device = "hw:Generic,0"; })},
  };
  for (const Case& c : cases) {
    const auto [known, ms] = kel::driver::model_round_trip_latency(c.in);
    EXPECT_FALSE(known) << c.name;
    EXPECT_EQ(ms, 0.0) << c.name;
  }
}

TEST(HostLatencyModel, PlughwNamesTheSameCard) {
  auto in = ultralite_input(48000, 64);
  in.audio_device = "plughw:UltraLiteMk3,0";
  EXPECT_NEAR(kel::driver::model_round_trip_latency(in).second, 10.4375, 1e-9);
}

TEST(HostLatencyModel, DoubleSpeedUsesPeriod64AndItsBand) {
  // period 64, read 16, growth 64, level 192, ring 192:
  // card 192 + 53.45 + 19.1 + 9 + 53.45 + (16 + 192 - 64) = 471 frames; host 64 + 96 + 64 = 224.
  const auto [known, ms] = kel::driver::model_round_trip_latency(ultralite_input(96000, 64));
  // 471 + 224 = 695 frames, and at 96 frames per millisecond that is about 7.24 ms.
  EXPECT_TRUE(known);
  EXPECT_NEAR(ms, 695.0 * 1000.0 / 96000.0, 1e-9);
}

// The mode is compared with its case. "Low" costs 32 more frames on the card and 32 more on the
// host than "low": 565 instead of 501.
TEST(HostLatencyModel, CapitalLowIsNotLowMode) {
  auto in = ultralite_input(48000, 64);
  in.latency_mode = "Low";
  // level 3*32+32 = 128, capacity 96: card 128 + 34.95 + 19.1 + 12 + 34.95 + 80 = 309; host 64 + 128 + 64 = 256.
  EXPECT_NEAR(kel::driver::model_round_trip_latency(in).second, 565.0 * 1000.0 / 48000.0, 1e-9);
}

// In both cases the growth is the largest divisor of the period that does not exceed the host
// buffer: 16 for period 32 and buffer 24, 20 for period 40 and buffer 20. The 101 in the sums is
// 34.95 + 19.1 + 12 + 34.95.
TEST(HostLatencyModel, GrowthSearchesDivisorsOfThePeriod) {
  auto in = ultralite_input(48000, 24);
  in.box_period = 32;
  // growth 16: level 2*32+16 = 80; card 80 + 101 + 80 = 261; host 24 + 36 + 24 = 84.
  EXPECT_NEAR(kel::driver::model_round_trip_latency(in).second, 345.0 * 1000.0 / 48000.0, 1e-9);
  in.host_buffer = 20;
  in.box_period = 40;
  // read chunk 40 (not a multiple of 16), growth 20: level 100; capture 40 + 80 = 120;
  // card 100 + 101 + 120 = 321; host 20 + 30 + 20 = 70.
  EXPECT_NEAR(kel::driver::model_round_trip_latency(in).second, 391.0 * 1000.0 / 48000.0, 1e-9);
}

TEST(CardLatencyBudget, SegmentsForTheKnownCardAt48k) {
  kel::driver::CardLatencyInput in;
  in.rate = 48000;
  in.period = 32;
  in.level_target = 96;
  in.capacity = 96;
  in.read_chunk = 16;
  in.capture_packet = 16;
  in.card = "UltraLiteMk3";
  const auto s = kel::driver::card_latency_budget(in);
  // The second entry repeats the ring's 96 frames for information and is not additive; the other
  // seven add up to 277. The loop runs to s.size(), so both arrays need an entry for each segment.
  const double frames[] = {96, 96, 34.95, 19.1, 12, 34.95, 80, 0};
  const uint8_t origins[] = {0, 0, 5, 2, 2, 5, 5, 0};
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].id, 4 + i);
    EXPECT_DOUBLE_EQ(s[i].frames, frames[i]) << i;
    EXPECT_EQ(s[i].origin, origins[i]) << i;
    EXPECT_EQ(s[i].additive, i == 1 ? 0 : 1) << i;
  }
  // The uncertainty is one period: 32 frames at 48 kHz, or about 666.7 us.
  EXPECT_DOUBLE_EQ(s[6].unc_us, 32 * 1e6 / 48000);
}

// Figures that are not known are NaN with origin 6, not 0, so they cannot slip into a sum
// unnoticed.
TEST(CardLatencyBudget, UnknownCardLeavesItsFiguresUnknown) {
  kel::driver::CardLatencyInput in;
  in.rate = 48000;
  in.period = 32;
  in.card = "Other";
  const auto s = kel::driver::card_latency_budget(in);
  EXPECT_EQ(s[2].origin, 6);
  EXPECT_TRUE(std::isnan(s[2].us));
  EXPECT_EQ(s[0].origin, 6);  // no level target
}

// The name is the text between the colon and the comma, without blanks. A text with no colon is
// returned whole, and an empty name stays empty.
TEST(CardLatencyBudget, CardNameOfDeviceTexts) {
  EXPECT_EQ(kel::driver::alsa_card_from_device("hw:UltraLiteMk3,0"), "UltraLiteMk3");
  EXPECT_EQ(kel::driver::alsa_card_from_device("plughw: Card ,1"), "Card");
  EXPECT_EQ(kel::driver::alsa_card_from_device("default"), "default");
  EXPECT_EQ(kel::driver::alsa_card_from_device("hw:,0"), "");
}

}  // namespace
