/*
 * Builds recognisable snapshots and pages, and decodes numbers from raw bytes. snapshot_for turns
 * one number k into a complete snapshot and keeps k in mono_ns; consistent reads that k back,
 * builds the snapshot again and compares, so a test can tell a whole copy from a mixed one without
 * knowing k. page_bytes puts a snapshot behind a stamped header, giving bytes that tests can alter
 * or write to a file.
 */
#pragma once
// Snapshots and page bytes for the telemetry tests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::test {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The cast back to T is needed because 16-bit operands are promoted to int.
template <typename T>
T read_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = T(v | (T(p[i]) << (8 * i)));
  return v;
}

inline double read_f64(const uint8_t* p) {
  const uint64_t bits = read_le<uint64_t>(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A snapshot in which every field is derived from k, so a copy mixing two publications shows.
inline kel::driver::TelemetrySnapshot snapshot_for(uint64_t k) {
  // Starting from blank gives the bytes not set below, such as the reserved word, a known value of
  // zero, which the memcmp in consistent relies on.
  kel::driver::TelemetrySnapshot s = kel::driver::TelemetrySnapshot::blank();
  s.mono_ns = k;
  s.wall_ms = k * 3;
  s.writer_pid = uint32_t(k + 1);
  s.io_active = uint32_t(k & 1);
  s.session_epoch = uint32_t(k / 7);
  s.sample_rate = uint32_t(48000 + k);
  s.buffer_frames = uint32_t(k * 5);
  s.tx_packet_frames = uint32_t(k + 2);
  s.in_channels = uint32_t(k + 3);
  s.out_channels = uint32_t(k + 4);
  s.return_state = uint32_t(k % 3);
  s.io_cycles = k * 11;
  s.callback_gap_max_ns = k * 13;
  s.rx_gap_max_ns = k * 17;
  s.tx_gap_max_ns = k * 19;
  s.tx_call_max_ns = k * 23;
  s.host_skips_in = k + 5;
  s.host_skipped_frames_in = k + 6;
  s.host_skipped_frames_playout = k + 7;
  s.underrun_rebases = k + 8;
  s.drift_trims = k + 9;
  s.drift_crossfades = k + 10;
  s.drift_flushes = k + 11;
  s.margin_growths = k + 12;
  s.start_alignments = k + 13;
  s.tx_slices_sent = k + 14;
  s.tx_encode_errors = k + 15;
  s.tx_slice_drops = k + 16;
  s.tx_frame_drops = k + 17;
  s.stale_audio_discarded = k + 18;
  s.rejected_datagrams = k + 19;
  s.rate_raw_ppm = double(k) / 4.0;
  s.discipline_ppm = -double(k) / 8.0;
  s.ring_level_frames = double(k) + 0.5;
  s.ring_setpoint_frames = uint32_t(k + 20);
  s.rate_usable = uint32_t((k >> 1) & 1);
  s.net_rtt_us = double(k) * 2.0;
  s.coverage_requested = k + 21;
  s.coverage_present = k + 22;
  s.coverage_missing = k + 23;
  s.coverage_stale = k + 24;
  s.total_incidents = k + 25;
  // Kept within 0 to 16 and 0 to 15, so make_safe changes nothing; k = 42 gives 8 and 10.
  s.incidents_stored = uint32_t(k % 17);
  s.incident_write = uint32_t(k % 16);
  char text[96];
  for (size_t i = 0; i < kel::driver::TelemetrySnapshot::kIncidents; ++i) {
    // Neighbouring k get separate blocks of 16 ids: k = 5 gives 80 to 95, k = 6 starts at 96.
    s.incidents[i].id = k * 16 + i;
    s.incidents[i].wall_ms = k;
    std::snprintf(text, sizeof text, "incident %zu of %llu", i, static_cast<unsigned long long>(k));
    s.incidents[i].set_summary(text);
  }
  s.set_text(s.platform, "macos-hal");
  std::snprintf(text, sizeof text, "stamp-%llu", static_cast<unsigned long long>(k));
  s.set_text(s.build_stamp, text);
  std::snprintf(text, sizeof text, "Stagebox %llu", static_cast<unsigned long long>(k));
  s.set_text(s.device_name, text);
  // The low two bytes of k become the last two parts: k = 300 gives 10.0.1.44.
  std::snprintf(text, sizeof text, "10.0.%llu.%llu", static_cast<unsigned long long>((k >> 8) & 255),
                static_cast<unsigned long long>(k & 255));
  s.set_text(s.stagebox_ip, text);
  std::snprintf(text, sizeof text, "card %llu", static_cast<unsigned long long>(k));
  s.set_text(s.card_name, text);
  // Two texts of different length, so a tail left from the longer one shows.
  s.set_text(s.latency_mode, (k & 1) ? "low" : "reserve");
  std::snprintf(text, sizeof text, "/tmp/log-%llu.log", static_cast<unsigned long long>(k));
  s.set_text(s.log_path, text);
  s.box_audio_datagrams = k + 26;
  s.box_audio_last_sequence = uint32_t(k + 27);
  s.box_audio_last_first_channel = uint16_t(k % 18);
  s.box_audio_taken = uint16_t(k & 1);
  return s;
}

// True when every byte of s is what snapshot_for gives for the k held in mono_ns.
inline bool consistent(const kel::driver::TelemetrySnapshot& s) {
  const kel::driver::TelemetrySnapshot expected = snapshot_for(s.mono_ns);
  return std::memcmp(&expected, &s, sizeof s) == 0;
}

// The bytes of a stamped page carrying snapshot under sequence.
inline std::vector<uint8_t> page_bytes(const kel::driver::TelemetrySnapshot& snapshot, uint32_t sequence) {
  kel::driver::TelemetryPage page{};
  page.header = kel::driver::TelemetryPageHeader::stamped();
  // Stored as given, so a test can also ask for an odd or zero sequence.
  page.header.sequence = sequence;
  page.snapshot = snapshot;
  std::vector<uint8_t> bytes(sizeof page);
  std::memcpy(bytes.data(), &page, sizeof page);
  return bytes;
}

}  // namespace kel::test
