/*
 * Turns the atomic IO counters into ordinary values that a report can read repeatedly without
 * seeing them change. take_snapshot() loads each counter separately and decodes levels and sample
 * times from their stored bit patterns. It takes no lock, so during IO the fields can stem from
 * slightly different moments.
 */
#pragma once
// A plain copy of the IO counters at one moment, for reports.
#include <cstdint>

#include "tools/kel-hal-host/io_stats.h"

namespace kel::halhost {

struct IoSnapshot {
  uint64_t cycles = 0;
  uint64_t read_calls = 0;
  uint64_t write_calls = 0;
  uint64_t call_errors = 0;
  // The bits of a signed OSStatus; convert back before comparing with negative codes.
  uint32_t last_error_status = 0;
  uint32_t last_error_call = 0;
  // Cycles skipped for being more than a buffer late; they are not part of cycles.
  uint64_t overloads = 0;
  uint64_t thread_starts = 0;
  bool realtime = false;
  uint64_t late_max_ns = 0;
  uint64_t late_sum_ns = 0;
  uint64_t work_max_ns = 0;
  uint64_t work_sum_ns = 0;
  float in_peak = 0.0f;
  float out_peak = 0.0f;
  uint64_t in_non_finite = 0;
  // Includes failed reads, which also count in call_errors.
  uint64_t zts_reads = 0;
  uint64_t zts_seed_changes = 0;
  uint64_t zts_anomalies = 0;
  // While false, the first and last timestamp fields hold no reading.
  bool zts_seen = false;
  double zts_first_sample = 0.0;
  uint64_t zts_first_host = 0;
  uint64_t zts_first_seed = 0;
  double zts_last_sample = 0.0;
  uint64_t zts_last_host = 0;
  uint64_t zts_last_seed = 0;
  double zts_ticks_per_frame = 0.0;  // 0 when not yet observed
  double last_cycle_sample = 0.0;
};

// Copies the session counters (the interval fields are left alone).
inline IoSnapshot take_snapshot(const IoStats& s) {
  IoSnapshot o;
  // Loaded before the call counts, so a snapshot taken in mid-cycle may show 100 cycles and 101
  // reads with a single input stream.
  o.cycles = s.cycles.load();
  o.read_calls = s.read_calls.load();
  o.write_calls = s.write_calls.load();
  o.call_errors = s.call_errors.load();
  o.last_error_status = uint32_t(s.last_error_status.load());
  o.last_error_call = uint32_t(s.last_error_call.load());
  o.overloads = s.overloads.load();
  o.thread_starts = s.thread_starts.load();
  o.realtime = s.realtime_granted.load() != 0;
  o.late_max_ns = s.late_max_ns.load();
  o.late_sum_ns = s.late_sum_ns.load();
  o.work_max_ns = s.work_max_ns.load();
  o.work_sum_ns = s.work_sum_ns.load();
  o.in_peak = level_from_bits(s.in_peak.load());
  o.out_peak = level_from_bits(s.out_peak.load());
  o.in_non_finite = s.in_non_finite.load();
  o.zts_reads = s.zts_reads.load();
  o.zts_seed_changes = s.zts_seed_changes.load();
  o.zts_anomalies = s.zts_anomalies.load();
  o.zts_seen = s.zts_have_first.load() != 0;
  o.zts_first_sample = double_from_bits(s.zts_first_sample.load());
  o.zts_first_host = s.zts_first_host.load();
  o.zts_first_seed = s.zts_first_seed.load();
  o.zts_last_sample = double_from_bits(s.zts_last_sample.load());
  o.zts_last_host = s.zts_last_host.load();
  o.zts_last_seed = s.zts_last_seed.load();
  o.zts_ticks_per_frame = double_from_bits(s.zts_ticks_per_frame.load());
  o.last_cycle_sample = double_from_bits(s.last_cycle_sample.load());
  return o;
}

}  // namespace kel::halhost
