/*
 * Turns one copy of the telemetry page, the capture clocks, the host audit and the legacy IPC text
 * into a JSON object with one member per line. driver_telemetry_snapshot_json reads the page and
 * passes the result to driver_telemetry_document, which decides between the page's own document,
 * the legacy text as it stands and the no-session form. Both written forms come from
 * write_driver_telemetry_json, which gathers its inputs first and then streams the members through
 * a DocumentLines. Text and counts taken from the page are capped before use, and no state is kept
 * between calls.
 */
#include "observation/driver_telemetry_document.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <locale>
#include <sstream>

#include "observation/host_os_audit.h"
#include "observation/json_readers.h"
#include "common/text/json_escape.h"
#include "observation/telemetry_snapshot_reader.h"

namespace kel::driver {
namespace {

// The array reference carries the field size N, so strnlen stops at the end of the field even when
// the text fills it and leaves no room for a terminator.
template <size_t N>
std::string page_text(const char (&field)[N]) {
  return json_quote(field, strnlen(field, N));
}

// Text that is not strict JSON must go in quoted, because inserted raw it would break the whole
// document: a reply of busy becomes "busy", while {"a":1} stays an object.
std::string legacy_value(const std::string& legacy) {
  if (legacy.empty()) return "null";
  return is_strict_json(legacy) ? legacy : json_quote(legacy);
}

// Every value other than 1 and 2, zero included, reads as "unknown".
const char* return_state_name(uint32_t state) {
  return state == 1 ? "owner" : state == 2 ? "denied" : "unknown";
}

// Puts the separator in front of each member but the first, so no trailing comma can arise
// whichever member comes last. The caller must write exactly one JSON value to the stream key()
// returns before asking for the next key. It holds a reference, so the stream must outlive it.
class DocumentLines {
 public:
  explicit DocumentLines(std::ostringstream& out) : out_(out) {}
  std::ostream& key(const char* name) {
    if (!first_) out_ << ",\n";
    first_ = false;
    out_ << "  \"" << name << "\": ";
    return out_;
  }

 private:
  std::ostringstream& out_;
  bool first_ = true;
};

}  // namespace

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::ostringstream out;
  // A global locale with a decimal comma would otherwise turn 2.5 into 2,5, which is not a JSON
  // number.
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Splits the time into whole seconds for the calendar fields and a remainder for the fraction:
// 1500 gives second 1 and ".500". The zone offset goes last, after the milliseconds, which is why
// head and zone are formatted separately.
std::string iso_local_time_ms(int64_t epoch_ms) {
  if (epoch_ms <= 0) return {};
  const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char head[32];
  char zone[16];
  if (std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
  // After a zero return the buffer's contents are unspecified, so it is emptied by hand; the time
  // is then given without an offset rather than dropped.
  if (std::strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = '\0';
  char millis[8];
  // epoch_ms is positive here, so the remainder is 0 to 999 and the text always takes four
  // characters and a terminator.
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(epoch_ms % 1000));
  return std::string(head) + millis + zone;
}

void write_incident_samples_json(std::ostream& out, const FlightSample* samples, uint16_t count) {
  out << '[';
  // The count comes from the page, so it is capped before it is used to index samples.
  const uint16_t n = count < 8 ? count : 8;
  for (uint16_t i = 0; i < n; ++i) {
    const FlightSample& s = samples[i];
    if (i) out << ", ";
    out << "{\"rel_us\": " << s.rel_us << ", \"headroom_us\": " << s.headroom_us
        << ", \"queued_frames\": " << s.queued_frames << ", \"seq\": " << s.seq << ", \"kind\": " << s.kind << '}';
  }
  out << ']';
}

std::string write_driver_telemetry_json(const TelemetrySnapshot* snap, uint64_t sequence, const std::string& legacy_ipc,
                                        const std::string& page_path, const TelemetryDocumentInputs& in) {
  // Without a snapshot the address is empty, and the audit then has no box to judge a route
  // against.
  const std::string box_ip =
      snap ? std::string(snap->stagebox_ip, strnlen(snap->stagebox_ip, sizeof snap->stagebox_ip)) : std::string();
  const std::string audit = in.host_audit_json ? in.host_audit_json(box_ip)
                                               : write_host_os_audit_json(collect_host_os_audit(box_ip));
  const uint64_t steady_ns =
      in.steady_ns ? in.steady_ns()
                   : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
  const int64_t wall_ms = in.wall_ms ? in.wall_ms()
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();

  std::ostringstream out;
  // This covers the integers too: a global locale with digit grouping would write 48000 as 48,000
  // and split the value in two.
  out.imbue(std::locale::classic());
  out << "{\n";
  DocumentLines doc(out);
  doc.key("schema_version") << 2;
  doc.key("captured_at_iso") << json_quote(iso_local_time_ms(wall_ms));
  doc.key("captured_mono_ns") << steady_ns;
  doc.key("shm_path") << json_quote(page_path);
  doc.key("shm_available") << (snap ? "true" : "false");
  if (snap) {
    const TelemetrySnapshot& s = *snap;
    const int64_t updated = static_cast<int64_t>(s.wall_ms);
    doc.key("shm_seq") << sequence;
    // A page can still be read after IO has stopped; this member tells such retained figures from
    // running ones.
    doc.key("snapshot_state") << (s.io_active ? "\"live_io\"" : "\"last_session_retained\"");
    doc.key("snapshot_updated_iso") << json_quote(iso_local_time_ms(updated));
    doc.key("snapshot_updated_mono_ns") << s.mono_ns;
    // The age is -1 when the page has no usable time stamp or one later than the capture clock, as
    // after the wall clock was set back. A stamp of 1000 captured at 3500 gives 2500.
    doc.key("snapshot_age_ms") << (updated <= 0 || updated > wall_ms ? int64_t{-1} : wall_ms - updated);
    doc.key("writer_pid") << s.writer_pid;
    doc.key("platform") << page_text(s.platform);
    doc.key("build_stamp") << page_text(s.build_stamp);
    doc.key("device_name") << page_text(s.device_name);
    doc.key("stagebox_ip") << page_text(s.stagebox_ip);
    doc.key("card_name") << page_text(s.card_name);
    doc.key("latency_mode") << page_text(s.latency_mode);
    doc.key("log_path") << page_text(s.log_path);
    doc.key("io_active") << (s.io_active ? "true" : "false");
    doc.key("session_epoch") << s.session_epoch;
    doc.key("sample_rate") << s.sample_rate;
    doc.key("buffer_frames") << s.buffer_frames;
    doc.key("tx_packet_frames") << s.tx_packet_frames;
    doc.key("in_channels") << s.in_channels;
    doc.key("out_channels") << s.out_channels;
    doc.key("return_state") << '"' << return_state_name(s.return_state) << '"';
    doc.key("io_cycles") << s.io_cycles;
    // Dividing by a double keeps the fraction: 1500 ns becomes 1.5 us.
    doc.key("callback_gap_max_us") << format_json_number(s.callback_gap_max_ns / 1000.0);
    doc.key("rx_gap_max_us") << format_json_number(s.rx_gap_max_ns / 1000.0);
    doc.key("tx_gap_max_us") << format_json_number(s.tx_gap_max_ns / 1000.0);
    doc.key("tx_call_max_us") << format_json_number(s.tx_call_max_ns / 1000.0);
    // The table's order is the order of the members in the document, and its names are the JSON
    // keys that readers look up.
    const std::pair<const char*, uint64_t> counters[] = {
        {"host_skips_in", s.host_skips_in},
        {"host_skipped_frames_in", s.host_skipped_frames_in},
        {"host_skipped_frames_playout", s.host_skipped_frames_playout},
        {"underrun_rebases", s.underrun_rebases},
        {"drift_trims", s.drift_trims},
        {"drift_crossfades", s.drift_crossfades},
        {"drift_flushes", s.drift_flushes},
        {"margin_growths", s.margin_growths},
        {"start_alignments", s.start_alignments},
        {"tx_slices_sent", s.tx_slices_sent},
        {"tx_encode_errors", s.tx_encode_errors},
        {"tx_slice_drops", s.tx_slice_drops},
        {"tx_frame_drops", s.tx_frame_drops},
        {"stale_audio_discarded", s.stale_audio_discarded},
        {"rejected_datagrams", s.rejected_datagrams},
        {"stray_datagrams", s.stray_datagrams},
        {"non_finite_samples", s.non_finite_samples},
        {"limited_samples", s.limited_samples},
    };
    for (const auto& [name, value] : counters) doc.key(name) << value;
    doc.key("rate_raw_ppm") << format_json_number(s.rate_raw_ppm);
    doc.key("discipline_ppm") << format_json_number(s.discipline_ppm);
    doc.key("rate_usable") << (s.rate_usable ? "true" : "false");
    doc.key("ring_level_frames") << format_json_number(s.ring_level_frames);
    doc.key("ring_setpoint_frames") << format_json_number(static_cast<double>(s.ring_setpoint_frames));
    doc.key("net_rtt_us") << format_json_number(s.net_rtt_us);
    // The inner keys are written by hand, since doc.key would put each on a line of its own at the
    // outer level.
    doc.key("timestamp_coverage") << "{\"requested\": " << s.coverage_requested << ", \"present\": " << s.coverage_present
                                  << ", \"missing\": " << s.coverage_missing << ", \"stale\": " << s.coverage_stale << '}';
    doc.key("total_incidents") << s.total_incidents;
    std::ostream& incidents = doc.key("incidents");
    incidents << '[';
    // A stored count larger than the array is cut to kIncidents, so the loop below stays inside
    // s.incidents.
    const uint32_t count = s.incidents_stored < TelemetrySnapshot::kIncidents ? s.incidents_stored
                                                                               : uint32_t{TelemetrySnapshot::kIncidents};
    for (uint32_t i = 0; i < count; ++i) {
      const FlightIncident& f = s.incidents[i];
      if (i) incidents << ", ";
      incidents << "{\"id\": " << f.id << ", \"stream\": " << page_text(f.stream) << ", \"kind\": " << f.kind
                << ", \"epoch\": " << f.epoch << ", \"seq\": " << f.seq << ", \"mono_ns\": " << f.mono_ns
                << ", \"wall_iso\": " << json_quote(iso_local_time_ms(static_cast<int64_t>(f.wall_ms)))
                << ", \"pre\": " << f.pre << ", \"post\": " << f.post << ", \"frames\": " << f.frames
                << ", \"pre_samples\": ";
      write_incident_samples_json(incidents, f.pre_samples, f.pre_count);
      incidents << ", \"post_samples\": ";
      write_incident_samples_json(incidents, f.post_samples, f.post_count);
      incidents << ", \"summary\": " << page_text(f.summary) << '}';
    }
    incidents << ']';
  } else {
    doc.key("snapshot_state") << "\"no_session_since_boot\"";
    doc.key("reason") << "\"neither shared-memory page nor port 5105 IPC has published an active IO session yet\"";
  }
  // The audit goes in unquoted, so an injected host_audit_json must return a complete JSON value.
  doc.key("host_os_audit") << audit;
  doc.key("legacy_ipc_5105") << legacy_value(legacy_ipc);
  out << "\n}\n";
  return out.str();
}

// The order of the tests sets the priority: a readable page wins over any legacy reply. A strict
// JSON reply is returned unwrapped, so a reader then gets neither schema_version nor the host
// audit.
std::string driver_telemetry_document(const TelemetrySnapshot* snapshot, uint64_t sequence,
                                      const std::string& legacy_ipc, const std::string& page_path,
                                      const TelemetryDocumentInputs& inputs) {
  if (snapshot) return write_driver_telemetry_json(snapshot, sequence, legacy_ipc, page_path, inputs);
  if (!legacy_ipc.empty() && is_strict_json(legacy_ipc)) return legacy_ipc;
  // Reached with an empty or non-JSON legacy text, which the no-session form carries as null or as
  // a string.
  return write_driver_telemetry_json(nullptr, 0, legacy_ipc, page_path, inputs);
}

std::string driver_telemetry_snapshot_json(const std::string& legacy_ipc, const std::string& page_path,
                                           const TelemetryDocumentInputs& inputs) {
  TelemetrySnapshot snapshot{};
  uint64_t sequence = 0;
  const bool read = read_telemetry_snapshot(page_path, snapshot, &sequence);
  // The address of the local snapshot is passed only when the read succeeded; the document is
  // finished text before the local goes away.
  return driver_telemetry_document(read ? &snapshot : nullptr, sequence, legacy_ipc, page_path, inputs);
}

}  // namespace kel::driver
