/*
 * Checks the host's share of a latency budget: one set of inputs becomes eight rows, each with
 * frames, microseconds, an uncertainty, an origin and a note, and the rows are then printed as
 * JSON text. Most tests start from the same baseline inputs and change one or two fields, so a
 * differing row can be traced to its input. NaN stands for a missing number throughout and is
 * printed as null in the frames and microseconds fields. The last tests cover text that is too
 * long for its buffer.
 */
#include "common/audio/host_latency_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kel::driver {
namespace {

// NaN compares unequal even to itself, so the tests look for it with std::isnan rather than an
// equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The baseline: a packet smaller than the host buffer, a quantum equal to the packet, and no echo
// measurement, so both network rows start out unknown.
HostLatencyInputs inputs_48k_256() {
  HostLatencyInputs in;
  in.rate = 48000;
  in.host_buffer_frames = 256;
  in.output_safety_frames = 0;
  in.input_safety_frames = 0;
  in.packet_frames = 64;
  in.margin_frames = 96;
  in.quantum_frames = 64;
  in.echo_rtt_us = kNaN;
  return in;
}

std::string text_of(const LatencySegment& s) {
  char out[200];
  const int n = format_latency_segment(s, out, sizeof out);
  EXPECT_GT(n, 0);
  return out;
}

TEST(HostLatencySegments, WorkedValuesAt48kWithA256FrameBuffer) {
  const auto s = build_host_latency_segments(inputs_48k_256());
  // Microseconds are frames × 1e6 / rate: 256 frames at 48 kHz give 5333.333 and 96 give 2000. The
  // margin's uncertainty is one quantum, 64 frames or 1333.333 µs. Packetizing costs nothing
  // because max(0, 64 - 256) is 0.
  const char* expected[8] = {
      R"("id":"host_out_buffer","frames":256.000,"us":5333.333,"unc_us":0.000,"origin":"setting","additive":true)",
      R"("id":"host_out_safety","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true)",
      R"("id":"send_packetize","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true)",
      R"("id":"net_down","frames":null,"us":null,"unc_us":0.000,"origin":"unknown","additive":true)",
      R"("id":"net_up","frames":null,"us":null,"unc_us":0.000,"origin":"unknown","additive":true)",
      R"("id":"mac_rx_margin","frames":96.000,"us":2000.000,"unc_us":1333.333,"origin":"estimated","additive":true)",
      R"("id":"host_in_buffer","frames":256.000,"us":5333.333,"unc_us":0.000,"origin":"setting","additive":true)",
      R"("id":"host_in_safety","frames":0.000,"us":0.000,"unc_us":0.000,"origin":"setting","additive":true)",
  };
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(text_of(s[i]), expected[i]) << i;
  const char* notes[8] = {"host IO buffer",
                          "declared SafetyOffset (output)",
                          "max(0, packet - IO buffer)",
                          "not measured",
                          "not measured",
                          "rx margin: half quanta x quantum / 2 + growth",
                          "host IO buffer",
                          "declared SafetyOffset (input)"};
  // Ids are not row numbers: they jump from 3 to 12 because the host fills in only its own rows,
  // and the ids between name rows for the box and its card.
  const uint8_t ids[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(s[i].note, notes[i]) << i;
    EXPECT_EQ(s[i].id, ids[i]) << i;
    EXPECT_TRUE(s[i].additive) << i;
  }
  // Compared as a double as well, since the text shows only three decimals.
  EXPECT_DOUBLE_EQ(s[0].us, 256.0 * 1e6 / 48000.0);
  EXPECT_TRUE(std::isnan(s[3].frames));
}

TEST(HostLatencySegments, EchoOf1000UsGivesHalfOfItEachWay) {
  HostLatencyInputs in = inputs_48k_256();
  in.echo_rtt_us = 1000.0;
  const auto s = build_host_latency_segments(in);
  for (size_t i : {3u, 4u}) {
    // Half of 1000 µs is 500 µs, which at 48 kHz is 500 × 48000 / 1e6 = 24 frames. The uncertainty
    // is as large as the value, because the whole round trip could lie in one direction.
    EXPECT_DOUBLE_EQ(s[i].frames, 24.0);
    EXPECT_DOUBLE_EQ(s[i].us, 500.0);
    EXPECT_DOUBLE_EQ(s[i].unc_us, 500.0);
    EXPECT_EQ(s[i].origin, LatencySegment::kEstimated);
    EXPECT_STREQ(s[i].note, "echo RTT/2, asymmetry <= RTT/2 (estimated)");
  }
  EXPECT_EQ(text_of(s[3]),
            R"("id":"net_down","frames":24.000,"us":500.000,"unc_us":500.000,"origin":"estimated","additive":true)");
}

TEST(HostLatencySegments, RateZeroLeavesEveryRowWithoutValue) {
  HostLatencyInputs in = inputs_48k_256();
  in.rate = 0;
  in.echo_rtt_us = 1000.0;
  for (const LatencySegment& s : build_host_latency_segments(in)) {
    // Frames are missing too, although the buffer and margin are given in frames: without a rate a
    // row carries no value at all.
    EXPECT_TRUE(std::isnan(s.frames));
    EXPECT_TRUE(std::isnan(s.us));
    EXPECT_EQ(s.unc_us, 0.0);
    EXPECT_EQ(s.origin, LatencySegment::kUnknown);
  }
  // The echo is valid here, yet the note falls back, since a rate of zero rules out the estimate.
  EXPECT_STREQ(build_host_latency_segments(in)[3].note, "not measured");
}

TEST(HostLatencySegments, RowConditionsFollowTheirInputs) {
  struct Case {
    const char* what;
    HostLatencyInputs in;
    size_t row;
    double frames;  // NaN: no value
    double unc_us;
    uint8_t origin;
    const char* note;
  };
  HostLatencyInputs no_buffer = inputs_48k_256();
  no_buffer.host_buffer_frames = 0;
  // The packet exceeds the buffer by 512 - 256 = 256 frames, which is what the packetize row must
  // show.
  HostLatencyInputs big_packet = inputs_48k_256();
  big_packet.packet_frames = 512;
  HostLatencyInputs no_packet = inputs_48k_256();
  no_packet.packet_frames = 0;
  // The quantum equals the host buffer, so the margin's origin becomes a setting and its
  // uncertainty is the quantum of 256 frames; the packet of 512 does not widen it.
  HostLatencyInputs own_quantum = inputs_48k_256();
  own_quantum.quantum_frames = 256;
  own_quantum.packet_frames = 512;
  // The quantum of 64 differs from the buffer, so the larger of packet and quantum counts: 128
  // frames, or 2666.667 µs.
  HostLatencyInputs packet_above_quantum = inputs_48k_256();
  packet_above_quantum.packet_frames = 128;
  HostLatencyInputs negative_echo = inputs_48k_256();
  negative_echo.echo_rtt_us = -1.0;
  // Infinity passes as a positive echo when the note is chosen but gives no usable number, so the
  // row has the echo note and an unknown origin.
  HostLatencyInputs infinite_echo = inputs_48k_256();
  infinite_echo.echo_rtt_us = std::numeric_limits<double>::infinity();
  HostLatencyInputs no_quantum = inputs_48k_256();
  no_quantum.quantum_frames = 0;
  HostLatencyInputs safety = inputs_48k_256();
  safety.output_safety_frames = 24;
  safety.input_safety_frames = 48;
  const char* echo_note = "echo RTT/2, asymmetry <= RTT/2 (estimated)";
  // The origin codes are 0 for a setting, 5 for an estimate and 6 for unknown.
  const Case cases[] = {
      {"no buffer: host rows empty", no_buffer, 0, kNaN, 0.0, 6, "host IO buffer"},
      {"no buffer: packetize empty", no_buffer, 2, kNaN, 0.0, 6, "max(0, packet - IO buffer)"},
      {"no buffer: margin still known", no_buffer, 5, 96.0, 1e6 * 64 / 48000, 5,
       "rx margin: half quanta x quantum / 2 + growth"},
      {"packet above buffer", big_packet, 2, 256.0, 0.0, 0, "max(0, packet - IO buffer)"},
      {"no packet size", no_packet, 2, kNaN, 0.0, 6, "max(0, packet - IO buffer)"},
      {"buffer is the quantum", own_quantum, 5, 96.0, 1e6 * 256 / 48000, 0,
       "rx margin: half quanta x quantum / 2 + growth"},
      {"packet above quantum", packet_above_quantum, 5, 96.0, 1e6 * 128 / 48000, 5,
       "rx margin: half quanta x quantum / 2 + growth"},
      {"negative echo", negative_echo, 3, kNaN, 0.0, 6, "not measured"},
      {"infinite echo keeps its note", infinite_echo, 4, kNaN, 0.0, 6, echo_note},
      {"no quantum", no_quantum, 5, kNaN, 0.0, 6, "rx margin: half quanta x quantum / 2 + growth"},
      {"output safety", safety, 1, 24.0, 0.0, 0, "declared SafetyOffset (output)"},
      {"input safety", safety, 7, 48.0, 0.0, 0, "declared SafetyOffset (input)"},
  };
  for (const Case& c : cases) {
    // Copies the row, because the array it comes from is a temporary that ends with this
    // statement.
    const LatencySegment s = build_host_latency_segments(c.in)[c.row];
    if (std::isnan(c.frames)) {
      EXPECT_TRUE(std::isnan(s.frames)) << c.what;
      EXPECT_TRUE(std::isnan(s.us)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(s.frames, c.frames) << c.what;
      EXPECT_DOUBLE_EQ(s.us, c.frames * 1e6 / 48000.0) << c.what;
    }
    // A tolerance is used because the expected value may be computed in another order and differ
    // in the last bits.
    EXPECT_NEAR(s.unc_us, c.unc_us, 1e-9) << c.what;
    EXPECT_EQ(s.origin, c.origin) << c.what;
    EXPECT_STREQ(s.note, c.note) << c.what;
  }
}

TEST(HostLatencySegments, SegmentTextPrintsMissingNumbersAsNullAndNamesOutOfRangeCodes) {
  LatencySegment s;
  // 16 is the first id past the named ones.
  s.id = 16;
  s.origin = LatencySegment::kMeasured;
  s.frames = 10.0;
  // Missing microseconds take the other numbers with them: frames print as null although 10 is
  // set, and the uncertainty prints as 0.000 instead of 3.
  s.us = kNaN;
  s.unc_us = 3.0;
  s.additive = 0;
  EXPECT_EQ(text_of(s), R"("id":"invalid","frames":null,"us":null,"unc_us":0.000,"origin":"measured","additive":false)");
  s.id = LatencySegment::kBoxPlayoutTarget;
  // The reverse does not hold: with only frames missing, the microseconds are still printed. A NaN
  // uncertainty becomes 0.000, not null.
  s.frames = kNaN;
  s.us = 1.5;
  s.unc_us = kNaN;
  // A code outside the table is named unknown but keeps its number; only the real kUnknown, set
  // further down, turns both numbers into null.
  s.origin = 9;
  EXPECT_EQ(text_of(s),
            R"("id":"box_playout_target","frames":null,"us":1.500,"unc_us":0.000,"origin":"unknown","additive":false)");
  s.origin = LatencySegment::kUnknown;
  s.frames = 1.0;
  s.us = 1.0;
  EXPECT_EQ(text_of(s),
            R"("id":"box_playout_target","frames":null,"us":null,"unc_us":0.000,"origin":"unknown","additive":false)");
}

TEST(HostLatencySegments, EveryIdAndOriginHasItsName) {
  const char* names[17] = {"host_out_buffer", "host_out_safety", "send_packetize", "net_down", "box_playout_target",
                           "alsa_playback", "card_transport_out", "dac_filter", "adc_filter", "card_transport_in",
                           "alsa_capture", "capture_packetize", "net_up", "mac_rx_margin", "host_in_buffer",
                           "host_in_safety", "invalid"};
  for (uint8_t i = 0; i < 17; ++i) EXPECT_STREQ(latency_segment_name(i), names[i]);
  EXPECT_STREQ(latency_segment_name(255), "invalid");
  const char* origins[7] = {"setting", "actual_geometry", "datasheet", "measured", "observed", "estimated", "unknown"};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_STREQ(latency_origin_name(i), origins[i]);
  EXPECT_STREQ(latency_origin_name(200), "unknown");
}

TEST(HostLatencySegments, ObservationTextListsMarginAndBothNetworkDirections) {
  char out[232];
  ASSERT_TRUE(format_latency_observation(out, sizeof out, 12.3456, 48000, 33.5, 24.0));
  EXPECT_STREQ(out,
               R"({"schema":1,"side":"host","t_s":12.346,"rate":48000,"observed":[{"id":"mac_rx_margin","frames":33.500},)"
               R"({"id":"net_down","frames":24.000},{"id":"net_up","frames":24.000}]})");
  // A missing time prints as 0.000, whereas missing frames print as null.
  ASSERT_TRUE(format_latency_observation(out, sizeof out, kNaN, 96000, kNaN, kNaN));
  EXPECT_STREQ(out,
               R"({"schema":1,"side":"host","t_s":0.000,"rate":96000,"observed":[{"id":"mac_rx_margin","frames":null},)"
               R"({"id":"net_down","frames":null},{"id":"net_up","frames":null}]})");
}

TEST(HostLatencySegments, ObservationThatDoesNotFitGivesNothing) {
  char out[232];
  // 1e200 with three decimals takes 205 characters, which together with the fixed text exceeds the
  // 232 bytes. The buffer is left empty, so a caller never sees half an object.
  EXPECT_FALSE(format_latency_observation(out, sizeof out, 1e200, 48000, 1.0, 1.0));
  EXPECT_STREQ(out, "");
  char small[40];
  EXPECT_FALSE(format_latency_observation(small, sizeof small, 1.0, 48000, 1.0, 1.0));
  EXPECT_STREQ(small, "");
}

TEST(HostLatencySegments, HugeNumbersAreNeverCutShort) {
  LatencySegment s;
  s.origin = LatencySegment::kMeasured;
  // Frames and microseconds need 205 characters each, 410 together, so they alone overflow the
  // 400-byte buffer.
  s.frames = 1e200;
  s.us = 1e200;
  s.unc_us = 1.0;
  char out[400];
  // The result is the length the full text needs, not the length written, so a caller compares it
  // with the buffer size to notice a cut.
  const int n = format_latency_segment(s, out, sizeof out);
  EXPECT_GT(n, 400) << "the whole text would need more room than out holds";
}

}  // namespace
}  // namespace kel::driver
