#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/audio/flight_incident.h"
#include "common/text/utf8_repair.h"

namespace kel::driver {

// One stagebox device's published state, 8576 bytes, stored at offset 128 of the telemetry page.
// Integers and doubles are stored little-endian (the host's order); a value-initialised snapshot
// is all zero, and every byte that a publisher does not fill stays 0.
struct TelemetrySnapshot {
  static constexpr size_t kIncidents = 16;

  uint64_t mono_ns = 0;                 // steady clock at publication
  uint64_t wall_ms = 0;                 // wall clock at publication, ms since 1970
  uint32_t writer_pid = 0;
  uint32_t io_active = 0;               // 1 while the device's IO runs
  uint32_t session_epoch = 0;           // the device's IO epoch
  uint32_t sample_rate = 0;
  uint32_t buffer_frames = 0;
  uint32_t tx_packet_frames = 0;
  uint32_t in_channels = 0;
  uint32_t out_channels = 0;
  uint32_t return_state = 0;            // 0 no answer yet, 1 owner, 2 denied
  uint32_t reserved0 = 0;
  uint64_t io_cycles = 0;
  uint64_t callback_gap_max_ns = 0;
  uint64_t rx_gap_max_ns = 0;
  uint64_t tx_gap_max_ns = 0;
  uint64_t tx_call_max_ns = 0;
  uint64_t host_skips_in = 0;
  uint64_t host_skipped_frames_in = 0;
  uint64_t host_skipped_frames_playout = 0;
  uint64_t underrun_rebases = 0;
  uint64_t drift_trims = 0;
  uint64_t drift_crossfades = 0;
  uint64_t drift_flushes = 0;
  uint64_t margin_growths = 0;
  uint64_t start_alignments = 0;
  uint64_t tx_slices_sent = 0;
  uint64_t tx_encode_errors = 0;
  uint64_t tx_slice_drops = 0;
  uint64_t tx_frame_drops = 0;
  uint64_t stale_audio_discarded = 0;
  uint64_t rejected_datagrams = 0;
  double rate_raw_ppm = 0.0;
  double discipline_ppm = 0.0;
  double ring_level_frames = 0.0;
  uint32_t ring_setpoint_frames = 0;
  uint32_t rate_usable = 0;             // 0 or 1
  double net_rtt_us = 0.0;              // -1.0 when the device has no transport
  uint64_t coverage_requested = 0;
  uint64_t coverage_present = 0;
  uint64_t coverage_missing = 0;
  uint64_t coverage_stale = 0;
  uint64_t total_incidents = 0;
  uint32_t incidents_stored = 0;        // 0..16 valid records in incidents
  uint32_t incident_write = 0;          // the next slot, modulo 16
  FlightIncident incidents[kIncidents] = {};
  char platform[16] = {};
  char build_stamp[96] = {};
  char device_name[64] = {};
  char stagebox_ip[48] = {};
  char card_name[48] = {};
  char latency_mode[24] = {};
  char log_path[256] = {};
  uint64_t stray_datagrams = 0;         // audio far ahead of the stream, ignored unconfirmed
  uint64_t non_finite_samples = 0;      // received samples that were not finite, set to 0
  uint64_t limited_samples = 0;         // received samples beyond +-4.0, set to the limit
  // Where the box's capture stream stood at the last audio datagram taken from it: the datagrams
  // taken in all, and that one's block sequence and first channel (taken: 1 once there was one).
  uint64_t box_audio_datagrams = 0;
  uint32_t box_audio_last_sequence = 0;
  uint16_t box_audio_last_first_channel = 0;
  uint16_t box_audio_taken = 0;

  // A zeroed snapshot with net_rtt_us -1.0, the start of every publication.
  static TelemetrySnapshot blank();

  // Copies text into a text field, cut to the field's size minus one without splitting a UTF-8
  // character, NUL-terminated and zero-padded.
  template <size_t N>
  static void set_text(char (&field)[N], std::string_view text) {
    const size_t n = utf8_cut_length(text.data(), text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
  }

  // Makes a copy taken from outside bytes safe to use: every text (its own and its incidents')
  // ends in NUL, incidents_stored is at most 16, incident_write below 16 and each incident's
  // sample counts at most 8.
  void make_safe();
};

static_assert(std::endian::native == std::endian::little, "the telemetry page is stored in the host's order");
static_assert(std::is_standard_layout_v<TelemetrySnapshot> && std::is_trivially_copyable_v<TelemetrySnapshot>);
static_assert(sizeof(double) == 8);
static_assert(sizeof(TelemetrySnapshot) == 8576);
static_assert(offsetof(TelemetrySnapshot, mono_ns) == 0);
static_assert(offsetof(TelemetrySnapshot, wall_ms) == 8);
static_assert(offsetof(TelemetrySnapshot, writer_pid) == 16);
static_assert(offsetof(TelemetrySnapshot, io_active) == 20);
static_assert(offsetof(TelemetrySnapshot, session_epoch) == 24);
static_assert(offsetof(TelemetrySnapshot, sample_rate) == 28);
static_assert(offsetof(TelemetrySnapshot, buffer_frames) == 32);
static_assert(offsetof(TelemetrySnapshot, tx_packet_frames) == 36);
static_assert(offsetof(TelemetrySnapshot, in_channels) == 40);
static_assert(offsetof(TelemetrySnapshot, out_channels) == 44);
static_assert(offsetof(TelemetrySnapshot, return_state) == 48);
static_assert(offsetof(TelemetrySnapshot, reserved0) == 52);
static_assert(offsetof(TelemetrySnapshot, io_cycles) == 56);
static_assert(offsetof(TelemetrySnapshot, callback_gap_max_ns) == 64);
static_assert(offsetof(TelemetrySnapshot, rx_gap_max_ns) == 72);
static_assert(offsetof(TelemetrySnapshot, tx_gap_max_ns) == 80);
static_assert(offsetof(TelemetrySnapshot, tx_call_max_ns) == 88);
static_assert(offsetof(TelemetrySnapshot, host_skips_in) == 96);
static_assert(offsetof(TelemetrySnapshot, host_skipped_frames_in) == 104);
static_assert(offsetof(TelemetrySnapshot, host_skipped_frames_playout) == 112);
static_assert(offsetof(TelemetrySnapshot, underrun_rebases) == 120);
static_assert(offsetof(TelemetrySnapshot, drift_trims) == 128);
static_assert(offsetof(TelemetrySnapshot, drift_crossfades) == 136);
static_assert(offsetof(TelemetrySnapshot, drift_flushes) == 144);
static_assert(offsetof(TelemetrySnapshot, margin_growths) == 152);
static_assert(offsetof(TelemetrySnapshot, start_alignments) == 160);
static_assert(offsetof(TelemetrySnapshot, tx_slices_sent) == 168);
static_assert(offsetof(TelemetrySnapshot, tx_encode_errors) == 176);
static_assert(offsetof(TelemetrySnapshot, tx_slice_drops) == 184);
static_assert(offsetof(TelemetrySnapshot, tx_frame_drops) == 192);
static_assert(offsetof(TelemetrySnapshot, stale_audio_discarded) == 200);
static_assert(offsetof(TelemetrySnapshot, rejected_datagrams) == 208);
static_assert(offsetof(TelemetrySnapshot, rate_raw_ppm) == 216);
static_assert(offsetof(TelemetrySnapshot, discipline_ppm) == 224);
static_assert(offsetof(TelemetrySnapshot, ring_level_frames) == 232);
static_assert(offsetof(TelemetrySnapshot, ring_setpoint_frames) == 240);
static_assert(offsetof(TelemetrySnapshot, rate_usable) == 244);
static_assert(offsetof(TelemetrySnapshot, net_rtt_us) == 248);
static_assert(offsetof(TelemetrySnapshot, coverage_requested) == 256);
static_assert(offsetof(TelemetrySnapshot, coverage_present) == 264);
static_assert(offsetof(TelemetrySnapshot, coverage_missing) == 272);
static_assert(offsetof(TelemetrySnapshot, coverage_stale) == 280);
static_assert(offsetof(TelemetrySnapshot, total_incidents) == 288);
static_assert(offsetof(TelemetrySnapshot, incidents_stored) == 296);
static_assert(offsetof(TelemetrySnapshot, incident_write) == 300);
static_assert(offsetof(TelemetrySnapshot, incidents) == 304);
static_assert(sizeof(TelemetrySnapshot::incidents) == 7680);
static_assert(offsetof(TelemetrySnapshot, platform) == 7984);
static_assert(offsetof(TelemetrySnapshot, build_stamp) == 8000);
static_assert(offsetof(TelemetrySnapshot, device_name) == 8096);
static_assert(offsetof(TelemetrySnapshot, stagebox_ip) == 8160);
static_assert(offsetof(TelemetrySnapshot, card_name) == 8208);
static_assert(offsetof(TelemetrySnapshot, latency_mode) == 8256);
static_assert(offsetof(TelemetrySnapshot, log_path) == 8280);
static_assert(offsetof(TelemetrySnapshot, stray_datagrams) == 8536);
static_assert(offsetof(TelemetrySnapshot, non_finite_samples) == 8544);
static_assert(offsetof(TelemetrySnapshot, limited_samples) == 8552);
static_assert(offsetof(TelemetrySnapshot, box_audio_datagrams) == 8560);
static_assert(offsetof(TelemetrySnapshot, box_audio_last_sequence) == 8568);
static_assert(offsetof(TelemetrySnapshot, box_audio_last_first_channel) == 8572);
static_assert(offsetof(TelemetrySnapshot, box_audio_taken) == 8574);

}  // namespace kel::driver
