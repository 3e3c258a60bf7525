/*
 * Fixes the binary layout of the telemetry snapshot and the behaviour of the helpers that keep its
 * contents well formed. The layout tests fill the fields, copy the struct into a byte vector and
 * look up the values at literal offsets, so a changed struct cannot shift them unnoticed. The
 * other tests cover the blank snapshot, the writing of texts into fixed-size fields, and
 * make_safe, which repairs unterminated texts and out-of-range counts. Numbers fill bytes 0 to
 * 303, incidents follow up to 7984, texts up to 8536 and some later counters up to 8576.
 */
#include "common/telemetry/telemetry_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/telemetry_test_pages.h"

namespace {

using kel::driver::TelemetrySnapshot;
using kel::test::read_f64;
using kel::test::read_le;

// Every integer field holds 0x5000 + its offset, so a field at the wrong place shows.
TelemetrySnapshot snapshot_with_offset_values() {
  // The base 0x5000 keeps the field at offset 0 distinct from zeroed memory, and the largest
  // value, 0x5000 + 8574 = 29054, still fits a 16-bit field.
  TelemetrySnapshot s{};
  s.mono_ns = 0x5000 + 0;
  s.wall_ms = 0x5000 + 8;
  s.writer_pid = 0x5000 + 16;
  s.io_active = 0x5000 + 20;
  s.session_epoch = 0x5000 + 24;
  s.sample_rate = 0x5000 + 28;
  s.buffer_frames = 0x5000 + 32;
  s.tx_packet_frames = 0x5000 + 36;
  s.in_channels = 0x5000 + 40;
  s.out_channels = 0x5000 + 44;
  s.return_state = 0x5000 + 48;
  s.io_cycles = 0x5000 + 56;
  s.callback_gap_max_ns = 0x5000 + 64;
  s.rx_gap_max_ns = 0x5000 + 72;
  s.tx_gap_max_ns = 0x5000 + 80;
  s.tx_call_max_ns = 0x5000 + 88;
  s.host_skips_in = 0x5000 + 96;
  s.host_skipped_frames_in = 0x5000 + 104;
  s.host_skipped_frames_playout = 0x5000 + 112;
  s.underrun_rebases = 0x5000 + 120;
  s.drift_trims = 0x5000 + 128;
  s.drift_crossfades = 0x5000 + 136;
  s.drift_flushes = 0x5000 + 144;
  s.margin_growths = 0x5000 + 152;
  s.start_alignments = 0x5000 + 160;
  s.tx_slices_sent = 0x5000 + 168;
  s.tx_encode_errors = 0x5000 + 176;
  s.tx_slice_drops = 0x5000 + 184;
  s.tx_frame_drops = 0x5000 + 192;
  s.stale_audio_discarded = 0x5000 + 200;
  s.rejected_datagrams = 0x5000 + 208;
  // The doubles carry their offset plus a binary fraction, which is exact, so the test can compare
  // for equality; one is negative to cover the sign bit.
  s.rate_raw_ppm = 216.5;
  s.discipline_ppm = -224.25;
  s.ring_level_frames = 232.75;
  s.ring_setpoint_frames = 0x5000 + 240;
  s.rate_usable = 0x5000 + 244;
  s.net_rtt_us = 248.125;
  s.coverage_requested = 0x5000 + 256;
  s.coverage_present = 0x5000 + 264;
  s.coverage_missing = 0x5000 + 272;
  s.coverage_stale = 0x5000 + 280;
  s.total_incidents = 0x5000 + 288;
  s.incidents_stored = 0x5000 + 296;
  s.incident_write = 0x5000 + 300;
  s.stray_datagrams = 0x5000 + 8536;
  s.non_finite_samples = 0x5000 + 8544;
  s.limited_samples = 0x5000 + 8552;
  s.box_audio_datagrams = 0x5000 + 8560;
  s.box_audio_last_sequence = 0x5000 + 8568;
  s.box_audio_last_first_channel = 0x5000 + 8572;
  s.box_audio_taken = 0x5000 + 8574;
  return s;
}

TEST(TelemetrySnapshot, EveryNumberSitsAtItsFixedOffset) {
  const TelemetrySnapshot s = snapshot_with_offset_values();
  std::vector<uint8_t> b(sizeof s);
  std::memcpy(b.data(), &s, b.size());
  ASSERT_EQ(b.size(), 8576u);

  const size_t u64_fields[] = {0,   8,   56,  64,  72,  80,  88,  96,  104, 112, 120, 128,  136,  144,
                               152, 160, 168, 176, 184, 192, 200, 208, 256, 264, 272, 280, 288, 8536,
                               8544, 8552, 8560};
  for (size_t off : u64_fields) EXPECT_EQ(read_le<uint64_t>(&b[off]), 0x5000u + off) << "offset " << off;
  const size_t u32_fields[] = {16, 20, 24, 28, 32, 36, 40, 44, 48, 240, 244, 296, 300, 8568};
  for (size_t off : u32_fields) EXPECT_EQ(read_le<uint32_t>(&b[off]), 0x5000u + off) << "offset " << off;
  const size_t u16_fields[] = {8572, 8574};
  for (size_t off : u16_fields) EXPECT_EQ(read_le<uint16_t>(&b[off]), 0x5000u + off) << "offset " << off;
  // These four bytes bring io_cycles from 52 to 56, a multiple of 8.
  EXPECT_EQ(read_le<uint32_t>(&b[52]), 0u);  // reserved
  EXPECT_EQ(read_f64(&b[216]), 216.5);
  EXPECT_EQ(read_f64(&b[224]), -224.25);
  EXPECT_EQ(read_f64(&b[232]), 232.75);
  EXPECT_EQ(read_f64(&b[248]), 248.125);
}

TEST(TelemetrySnapshot, IncidentsAndTextsSitAtTheirFixedOffsets) {
  TelemetrySnapshot s{};
  // Eight different bytes, so a swapped byte order would show.
  s.incidents[0].id = 0x0102030405060708ull;
  // The last of the 16 records starts at 304 + 15 * 480 = 7504, and its summary 384 bytes further
  // on, at 7888.
  s.incidents[15].set_summary("last");
  TelemetrySnapshot::set_text(s.platform, "macos-hal");
  TelemetrySnapshot::set_text(s.build_stamp, "0.1.0-dev");
  TelemetrySnapshot::set_text(s.device_name, "Stagebox");
  TelemetrySnapshot::set_text(s.stagebox_ip, "192.168.1.20");
  TelemetrySnapshot::set_text(s.card_name, "UFX III");
  TelemetrySnapshot::set_text(s.latency_mode, "low");
  TelemetrySnapshot::set_text(s.log_path, "/tmp/k.log");
  std::vector<uint8_t> b(sizeof s);
  std::memcpy(b.data(), &s, b.size());

  EXPECT_EQ(read_le<uint64_t>(&b[304]), 0x0102030405060708ull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[304 + 15 * 480 + 384])), "last");
  struct Text {
    size_t offset;
    size_t size;
    const char* value;
  };
  const Text texts[] = {{7984, 16, "macos-hal"},     {8000, 96, "0.1.0-dev"}, {8096, 64, "Stagebox"},
                        {8160, 48, "192.168.1.20"}, {8208, 48, "UFX III"},   {8256, 24, "low"},
                        {8280, 256, "/tmp/k.log"}};
  // Each text must start where the one before it stopped, from 7984 right behind the incidents
  // (304 + 16 * 480) to 8536, so neither a gap nor an overlap passes.
  size_t end = 7984;
  for (const Text& t : texts) {
    EXPECT_EQ(t.offset, end);
    const std::string field(reinterpret_cast<const char*>(&b[t.offset]), t.size);
    // The whole field is compared, so the bytes after the text must be zero as well.
    EXPECT_EQ(field, std::string(t.value) + std::string(t.size - std::strlen(t.value), '\0')) << t.value;
    end = t.offset + t.size;
  }
  EXPECT_EQ(end, 8536u);
}

TEST(TelemetrySnapshot, BlankIsZeroExceptTheMissingRoundTrip) {
  const TelemetrySnapshot s = TelemetrySnapshot::blank();
  EXPECT_EQ(s.net_rtt_us, -1.0);
  std::vector<uint8_t> b(sizeof s);
  std::memcpy(b.data(), &s, b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // These eight bytes hold net_rtt_us, whose -1.0 is not all zero bytes.
    if (i >= 248 && i < 256) continue;
    ASSERT_EQ(b[i], 0) << "byte " << i;
  }
}

TEST(TelemetrySnapshot, TextIsCutToItsFieldAndZeroPadded) {
  TelemetrySnapshot s{};
  // Old characters must not survive behind a shorter text: 7 letters and 17 zeros fill the 24
  // bytes.
  std::memset(s.latency_mode, 'x', sizeof s.latency_mode);
  TelemetrySnapshot::set_text(s.latency_mode, "reserve");
  EXPECT_EQ(std::string(s.latency_mode, sizeof s.latency_mode), std::string("reserve") + std::string(17, '\0'));
  // 19 characters into 16 bytes: 15 are kept and the last byte is the NUL.
  TelemetrySnapshot::set_text(s.platform, "0123456789abcdefXYZ");
  EXPECT_EQ(std::string(s.platform, sizeof s.platform), std::string("0123456789abcde") + '\0');
}

TEST(TelemetrySnapshot, MakeSafeEndsTextsAndBoundsCounts) {
  TelemetrySnapshot s{};
  std::memset(s.log_path, 'a', sizeof s.log_path);
  std::memset(s.device_name, 'b', sizeof s.device_name);
  std::memset(s.incidents[3].summary, 'c', sizeof s.incidents[3].summary);
  std::memset(s.incidents[3].stream, 'd', sizeof s.incidents[3].stream);
  // 200 and 9 both exceed the limit of 8 and are clamped to it.
  s.incidents[3].pre_count = 200;
  s.incidents[3].post_count = 9;
  s.incidents_stored = 1000;
  // The write index wraps instead of being clamped: 35 - 2 * 16 = 3.
  s.incident_write = 35;
  s.make_safe();
  EXPECT_EQ(std::strlen(s.log_path), 255u);
  EXPECT_EQ(std::strlen(s.device_name), 63u);
  EXPECT_EQ(std::strlen(s.incidents[3].summary), 95u);
  EXPECT_EQ(std::strlen(s.incidents[3].stream), 7u);
  EXPECT_EQ(s.incidents[3].pre_count, 8u);
  EXPECT_EQ(s.incidents[3].post_count, 8u);
  EXPECT_EQ(s.incidents_stored, 16u);
  EXPECT_EQ(s.incident_write, 3u);

  // make_safe must leave a valid snapshot untouched, byte for byte; for 12345 the stored count is
  // 3 and the write index 9, both in range.
  const TelemetrySnapshot valid = kel::test::snapshot_for(12345);
  TelemetrySnapshot copy = valid;
  copy.make_safe();
  EXPECT_EQ(std::memcmp(&copy, &valid, sizeof copy), 0);
}

}  // namespace
