/*
 * Turns device descriptions, live IO counters and a finished run report into text for a person.
 * The listing and the final summary keep no state: they write straight to the FILE they are given
 * and share one device printer and a few small formatters for codes, peaks and statuses. The
 * periodic line is different, because it remembers the cycle count and time of its previous call
 * and clears the interval maxima in the shared stats. One printer object therefore has to serve a
 * whole run, with one caller asking for the lines.
 */
#include "tools/kel-hal-host/summary_printer.h"

#include <cmath>

#include "tools/kel-hal-host/json_writer.h"

namespace kel::halhost {
namespace {

double ms(uint64_t ns) { return double(ns) / 1e6; }

std::string fcc(uint32_t code) { return "'" + four_cc_string(code) + "'"; }

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Only the float and packed flags show up in the text; other format flags are passed over
// silently.
std::string format_text(const AudioStreamBasicDescription& f) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.0f Hz, %u ch, %u-bit%s%s", fcc(f.mFormatID).c_str(), f.mSampleRate,
                f.mChannelsPerFrame, f.mBitsPerChannel, (f.mFormatFlags & kAudioFormatFlagIsFloat) ? " float" : "",
                (f.mFormatFlags & kAudioFormatFlagIsPacked) ? " packed" : "");
  return text;
}

// Numbers the names from 1, not from the vector index. An empty list prints nothing at all, not
// even the label.
void print_names(const char* label, const std::vector<std::string>& names, FILE* out) {
  if (names.empty()) return;
  std::fprintf(out, "    %s:", label);
  for (size_t i = 0; i < names.size(); ++i) std::fprintf(out, "%s %zu \"%s\"", i ? "," : "", i + 1, names[i].c_str());
  std::fprintf(out, "\n");
}

std::string layout_text(const LayoutSummary& l) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f Hz, %u in / %u out, buffer %u", l.sample_rate, l.input_channels,
                l.output_channels, l.buffer_frames);
  return text;
}

}  // namespace

std::string SummaryPrinter::dbfs(float peak) {
  // The negated comparison also catches NaN, which fails every ordering test, so NaN, zero and
  // negative peaks all return here and never reach log10.
  if (!(peak > 0.0f)) return "-inf";
  char text[32];
  // A peak of 1.0 gives "0.0", 0.5 gives "-6.0", and a peak above 1.0 gives a positive figure.
  std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(double(peak)));
  return text;
}

std::string SummaryPrinter::status_text(OSStatus status) {
  if (status == 0) return "0";
  return four_cc_string(uint32_t(status));
}

std::string SummaryPrinter::interval_line(IoStats& stats, double elapsed_seconds, const InputRecorder* recorder) {
  const uint64_t cycles = stats.cycles.load();
  // The rate covers only the time since the previous call: 1000 cycles at 10.0 s and 1100 at 11.0
  // s give 100.0/s. On the first call both remembered values are zero, so the rate is the average
  // since elapsed time zero.
  const double span = elapsed_seconds - last_elapsed_;
  // Two calls with the same elapsed time give a rate of 0.0 here instead of a division by zero.
  const double per_second = span > 0 ? double(cycles - last_cycles_) / span : 0.0;
  last_cycles_ = cycles;
  last_elapsed_ = elapsed_seconds;
  // The exchange reads and clears in one atomic step. With a separate load and store, a maximum
  // recorded between the two would be wiped out before any line had shown it.
  const uint64_t late = stats.interval_late_max_ns.exchange(0);
  const uint64_t work = stats.interval_work_max_ns.exchange(0);
  const float in_peak = level_from_bits(stats.interval_in_peak.exchange(0));
  const float out_peak = level_from_bits(stats.interval_out_peak.exchange(0));
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "[%7.1f s] cycles %llu (%.1f/s) late max %.3f ms work max %.3f ms overloads %llu errors %llu"
                        " | zts %.0f seed %llu | in %s dBFS out %s dBFS",
                        elapsed_seconds, static_cast<unsigned long long>(cycles), per_second, ms(late), ms(work),
                        static_cast<unsigned long long>(stats.overloads.load()),
                        static_cast<unsigned long long>(stats.call_errors.load()),
                        double_from_bits(stats.zts_last_sample.load()),
                        static_cast<unsigned long long>(stats.zts_last_seed.load()), dbfs(in_peak).c_str(),
                        dbfs(out_peak).c_str());
  // snprintf returns the length the whole text would have had, so n can reach or pass 512 when the
  // line was cut. The recording part is then left out, since text + n would lie outside the usable
  // buffer and the remaining size could wrap to a huge number.
  if (recorder && recorder->active() && n > 0 && size_t(n) < sizeof text)
    std::snprintf(text + n, sizeof text - size_t(n), " | rec %llu drop %llu",
                  static_cast<unsigned long long>(recorder->frames_recorded()),
                  static_cast<unsigned long long>(recorder->frames_dropped()));
  return text;
}

void SummaryPrinter::print_listing(const RunReport& r, FILE* out) {
  const PlugInDescription& p = r.plugin;
  std::fprintf(out, "plug-in %s: class %s, manufacturer \"%s\", %zu device(s):", r.plugin_path.c_str(),
               fcc(p.class_id).c_str(), p.manufacturer.c_str(), p.devices.size());
  // These ids come from the plug-in's own device list, while the details below come from the
  // separate r.devices, so an id can appear here without a block of its own.
  for (AudioObjectID id : p.devices) std::fprintf(out, " %u", id);
  std::fprintf(out, "\n");
  for (const PropertyProblem& pr : p.problems)
    std::fprintf(out, "  problem: object %u %s scope %s: %s\n", pr.object, fcc(pr.selector).c_str(),
                 fcc(pr.scope).c_str(), status_text(pr.status).c_str());
  for (const DeviceDescription& d : r.devices) print_device(d, out);
}

void SummaryPrinter::print_device(const DeviceDescription& d, FILE* out) {
  std::fprintf(out, "device %u \"%s\"%s by \"%s\"\n", d.id, d.name.c_str(), d.name_null ? " (null name)" : "",
               d.manufacturer.c_str());
  std::fprintf(out, "  uid \"%s\"%s (translates to %u), model \"%s\", transport %s, clock %s domain %u stable %u\n",
               d.uid.c_str(), d.uid_null ? " (null)" : "", d.uid_translates_to, d.model_uid.c_str(),
               fcc(d.transport_type).c_str(), fcc(d.clock_algorithm).c_str(), d.clock_domain, d.clock_is_stable);
  std::fprintf(out, "  rate %.0f Hz%s, rates:", d.nominal_rate, d.rate_settable ? " (settable)" : "");
  for (const AudioValueRange& r : d.available_rates) {
    // A range with equal ends is a single rate: 48000 to 48000 prints "48000", while 44100 to
    // 96000 prints "44100-96000".
    if (r.mMinimum == r.mMaximum)
      std::fprintf(out, " %.0f", r.mMinimum);
    else
      std::fprintf(out, " %.0f-%.0f", r.mMinimum, r.mMaximum);
  }
  std::fprintf(out, "; buffer %u frames%s (range %.0f..%.0f); zero-timestamp period %u\n", d.buffer_frames,
               d.buffer_settable ? " (settable)" : "", d.buffer_frame_range.mMinimum, d.buffer_frame_range.mMaximum,
               d.zero_timestamp_period);
  std::fprintf(out,
               "  %u in / %u out channels; alive %u running %u hidden %u; default output %u input %u system %u;"
               " latency %u, safety offset in %u out %u; hog pid %d\n",
               d.input_channels, d.output_channels, d.is_alive, d.is_running, d.is_hidden, d.can_be_default_output,
               d.can_be_default_input, d.can_be_default_system, d.latency, d.safety_offset_input,
               d.safety_offset_output, d.hog_pid);
  for (const StreamDescription& s : d.streams) {
    std::fprintf(out, "  stream %u %s (%s, starting channel %u, active %u): %s; %zu available format(s)\n", s.id,
                 s.input ? "input" : "output", fcc(s.terminal_type).c_str(), s.starting_channel, s.is_active,
                 format_text(s.virtual_format).c_str(), s.available_virtual.size());
  }
  for (const ControlDescription& c : d.controls) {
    // Tests the base class, not the control's own class, because volume controls are subclasses of
    // the level class. Those print the scalar, the decibel value and its range; other controls
    // print their plain value.
    if (c.base_class == kAudioLevelControlClassID) {
      std::fprintf(out, "  control %u %s (%s): scalar %.3f, %.1f dB (range %.0f..%.0f dB)\n", c.id,
                   fcc(c.class_id).c_str(), fcc(c.scope).c_str(), double(c.scalar), double(c.decibels),
                   c.decibel_range.mMinimum, c.decibel_range.mMaximum);
    } else {
      std::fprintf(out, "  control %u %s (%s): value %u\n", c.id, fcc(c.class_id).c_str(), fcc(c.scope).c_str(),
                   c.value);
    }
  }
  print_names("inputs", d.input_names, out);
  print_names("outputs", d.output_names, out);
  for (const PropertyProblem& pr : d.problems)
    std::fprintf(out, "  problem: object %u %s scope %s: %s\n", pr.object, fcc(pr.selector).c_str(),
                 fcc(pr.scope).c_str(), status_text(pr.status).c_str());
}

// Each block depends on the part of the run it describes, so a run that failed early still ends
// with its notification count, messages and exit code. The IO figures come from the snapshot
// stored in the report, not from live counters.
void SummaryPrinter::print_final(const RunReport& r, FILE* out, FILE* diagnostics) {
  const IoSnapshot& io = r.io;
  if (r.final_device_read) {
    std::fprintf(out, "device as read at the end:\n");
    print_device(r.final_device, out);
  }
  // start_status is 0 by default, so it means success only when a start was attempted; both tests
  // are needed.
  if (r.start_attempted && r.start_status == 0) {
    // One cycle handles one buffer, so 10 s at 48000 Hz with 480 frames makes 1000 expected
    // cycles. Zero stands for no expectation: it is used outside paced mode and when the buffer
    // size is 0, which also avoids dividing by it.
    const double expected = r.layout.buffer_frames && r.mode == "paced"
                                ? r.run_seconds * r.layout.sample_rate / r.layout.buffer_frames
                                : 0.0;
    std::fprintf(out, "IO: %llu cycles in %.2f s", static_cast<unsigned long long>(io.cycles), r.run_seconds);
    if (expected > 0) std::fprintf(out, " (%.0f expected)", expected);
    std::fprintf(out, ", %llu reads, %llu writes, %llu call errors", static_cast<unsigned long long>(io.read_calls),
                 static_cast<unsigned long long>(io.write_calls), static_cast<unsigned long long>(io.call_errors));
    if (io.call_errors)
      std::fprintf(out, " (last: %s from %s)", status_text(OSStatus(io.last_error_status)).c_str(),
                   fcc(io.last_error_call).c_str());
    std::fprintf(out, ", real-time thread %s\n", yes_no(io.realtime));
    if (r.mode == "paced") {
      // The mean is the summed lateness over all cycles: 50000000 ns over 1000 cycles is 0.050 ms.
      // A run without cycles prints 0 instead of dividing by zero.
      const double mean_late = io.cycles ? ms(io.late_sum_ns) / double(io.cycles) : 0.0;
      std::fprintf(out, "timing: late max %.3f ms mean %.3f ms, work max %.3f ms mean %.3f ms, overloads %llu\n",
                   ms(io.late_max_ns), mean_late, ms(io.work_max_ns),
                   io.cycles ? ms(io.work_sum_ns) / double(io.cycles) : 0.0,
                   static_cast<unsigned long long>(io.overloads));
    } else {
      // Outside paced mode lateness and overloads are left out, and only the time spent working is
      // reported.
      std::fprintf(out, "timing: work max %.3f ms mean %.3f ms\n", ms(io.work_max_ns),
                   io.cycles ? ms(io.work_sum_ns) / double(io.cycles) : 0.0);
    }
    std::fprintf(out,
                 "zero timestamps: %llu reads, first (%.0f, %llu, seed %llu), last (%.0f, %llu, seed %llu), "
                 "seed changes %llu, anomalies %llu",
                 static_cast<unsigned long long>(io.zts_reads), io.zts_first_sample,
                 static_cast<unsigned long long>(io.zts_first_host), static_cast<unsigned long long>(io.zts_first_seed),
                 io.zts_last_sample, static_cast<unsigned long long>(io.zts_last_host),
                 static_cast<unsigned long long>(io.zts_last_seed), static_cast<unsigned long long>(io.zts_seed_changes),
                 static_cast<unsigned long long>(io.zts_anomalies));
    // Printed only when positive, so a snapshot still holding zero here adds nothing to the line.
    if (io.zts_ticks_per_frame > 0) std::fprintf(out, ", %.3f ticks/frame observed", io.zts_ticks_per_frame);
    std::fprintf(out, "\n");
    std::fprintf(out, "levels: input peak %s dBFS, output peak %s dBFS", dbfs(io.in_peak).c_str(),
                 dbfs(io.out_peak).c_str());
    if (io.in_non_finite)
      std::fprintf(out, ", %llu non-finite input samples", static_cast<unsigned long long>(io.in_non_finite));
    std::fprintf(out, "\n");
    if (!r.record_path.empty())
      std::fprintf(out, "recorded %llu frames to %s (%llu dropped)\n",
                   static_cast<unsigned long long>(r.recorded_frames), r.record_path.c_str(),
                   static_cast<unsigned long long>(r.record_dropped_frames));
    if (!r.play_path.empty())
      std::fprintf(out, "played %llu of %llu frames of %s\n", static_cast<unsigned long long>(r.played_frames),
                   static_cast<unsigned long long>(r.play_file_frames), r.play_path.c_str());
  }
  // This stands outside the IO block, so recorded changes are listed even when IO did not start.
  for (const ConfigChangeRecord& c : r.config_changes)
    std::fprintf(out, "%s on device %u (action %llu): status %s, %s -> %s\n",
                 c.performed ? "configuration change" : "format change followed", c.device,
                 static_cast<unsigned long long>(c.action), status_text(c.status).c_str(),
                 layout_text(c.before).c_str(), layout_text(c.after).c_str());
  if (r.telemetry_enabled) {
    // The newest stored sample is shown even if later reads failed; the problem text appears only
    // when no sample was stored at all.
    if (!r.telemetry.empty())
      std::fprintf(out, "telemetry: %s\n", TelemetryMonitor::line(r.telemetry.back().snapshot).c_str());
    else
      std::fprintf(out, "telemetry: no snapshot from %s (%s)\n", r.telemetry_path.c_str(), r.telemetry_problem.c_str());
  }
  std::fprintf(out, "notifications: %llu\n", static_cast<unsigned long long>(r.notifications_total));
  // Before a release the count is just its initial 0, which would read as a plug-in with no
  // references left.
  if (r.released)
    std::fprintf(out, "plug-in reference count after release: %u\n", static_cast<unsigned>(r.count_after_release));
  // Messages go to their own stream, so out can be redirected alone and still ends with the exit
  // code.
  for (const std::string& w : r.warnings) std::fprintf(diagnostics, "warning: %s\n", w.c_str());
  for (const std::string& e : r.errors) std::fprintf(diagnostics, "error: %s\n", e.c_str());
  std::fprintf(out, "exit code %d\n", r.exit_code);
}

}  // namespace kel::halhost
