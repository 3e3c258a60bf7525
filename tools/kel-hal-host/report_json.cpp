/*
 * Turns a RunReport into one JSON document. run_report_json walks the report from top to bottom
 * and hands the repeated shapes to helpers that write into the same JsonWriter, so the order of
 * calls is the order of the text. Helpers that take a name write their own key, while range,
 * format, device and telemetry_sample write a bare value: their caller must have written a key or
 * be inside an array. Optional parts become null or are left out, and the report itself is only
 * read.
 */
#include "tools/kel-hal-host/report_json.h"

#include "tools/kel-hal-host/json_writer.h"

namespace kel::halhost {
namespace {

// Gives a status as a signed number, a readable form and a success flag. A status of -50 yields
// code -50 but text "4294967246", since its top byte 0xFF isn't printable.
void status_fields(JsonWriter& j, const char* name, OSStatus status) {
  j.key(name);
  j.begin_object();
  j.field("code", int64_t(status));
  j.field("text", status == 0 ? std::string("0") : four_cc_string(uint32_t(status)));
  j.field("ok", status == 0);
  j.end_object();
}

// An empty list still gets its key, with [] as the value, so a reader needn't test for the key.
void id_array(JsonWriter& j, const char* name, const std::vector<AudioObjectID>& ids) {
  j.key(name);
  j.begin_array();
  for (AudioObjectID id : ids) j.value(id);
  j.end_array();
}

// The minimum comes first, and a single fixed rate shows as two equal numbers, such as
// [48000,48000].
void range(JsonWriter& j, const AudioValueRange& r) {
  j.begin_array();
  j.value(r.mMinimum);
  j.value(r.mMaximum);
  j.end_array();
}

// Only the format id is a four-character code; the flags are a bit set and stay a plain number.
void format(JsonWriter& j, const AudioStreamBasicDescription& f) {
  j.begin_object();
  j.field("sample_rate", f.mSampleRate);
  j.field("format_id", four_cc_string(f.mFormatID));
  j.field("format_flags", f.mFormatFlags);
  j.field("bytes_per_packet", f.mBytesPerPacket);
  j.field("frames_per_packet", f.mFramesPerPacket);
  j.field("bytes_per_frame", f.mBytesPerFrame);
  j.field("channels", f.mChannelsPerFrame);
  j.field("bits", f.mBitsPerChannel);
  j.end_object();
}

// Rates show up twice in an entry: sample_rate inside the format, and rate_range beside it with
// the limits.
void formats(JsonWriter& j, const char* name, const std::vector<AudioStreamRangedDescription>& list) {
  j.key(name);
  j.begin_array();
  for (const AudioStreamRangedDescription& d : list) {
    j.begin_object();
    j.key("format");
    format(j, d.mFormat);
    j.key("rate_range");
    range(j, d.mSampleRateRange);
    j.end_object();
  }
  j.end_array();
}

// Unlike status_fields this has no ok flag; the status stands as a signed number and again as
// text, next to the address that it belongs to.
void problems(JsonWriter& j, const std::vector<PropertyProblem>& list) {
  j.key("problems");
  j.begin_array();
  for (const PropertyProblem& p : list) {
    j.begin_object();
    j.field("object", p.object);
    j.field("selector", four_cc_string(p.selector));
    j.field("scope", four_cc_string(p.scope));
    j.field("status", int64_t(p.status));
    j.field("status_text", four_cc_string(uint32_t(p.status)));
    j.end_object();
  }
  j.end_array();
}

void strings(JsonWriter& j, const char* name, const std::vector<std::string>& list) {
  j.key(name);
  j.begin_array();
  for (const std::string& s : list) j.value(s);
  j.end_array();
}

// Serves both the devices list and final_device, so the two have the same keys and can be compared
// field by field.
void device(JsonWriter& j, const DeviceDescription& d) {
  j.begin_object();
  j.field("id", d.id);
  j.field("class", four_cc_string(d.class_id));
  j.field("owner", d.owner);
  j.field("name", d.name);
  // PropertyReader reads a null string as empty, so the name alone can't tell the two apart; the
  // flag keeps the difference.
  j.field("name_null", d.name_null);
  j.field("manufacturer", d.manufacturer);
  j.field("uid", d.uid);
  j.field("uid_null", d.uid_null);
  j.field("uid_translates_to", d.uid_translates_to);
  j.field("model_uid", d.model_uid);
  j.field("transport_type", four_cc_string(d.transport_type));
  j.field("related_device", d.related_device);
  j.field("clock_domain", d.clock_domain);
  j.field("clock_algorithm", four_cc_string(d.clock_algorithm));
  j.field("clock_is_stable", d.clock_is_stable);
  j.field("is_alive", d.is_alive);
  j.field("is_running", d.is_running);
  j.field("can_be_default_output", d.can_be_default_output);
  j.field("can_be_default_input", d.can_be_default_input);
  j.field("can_be_default_system", d.can_be_default_system);
  j.field("latency", d.latency);
  j.field("safety_offset_input", d.safety_offset_input);
  j.field("safety_offset_output", d.safety_offset_output);
  j.field("is_hidden", d.is_hidden);
  j.field("zero_timestamp_period", d.zero_timestamp_period);
  j.field("nominal_rate", d.nominal_rate);
  j.field("rate_settable", d.rate_settable);
  j.field("buffer_frames", d.buffer_frames);
  j.field("buffer_settable", d.buffer_settable);
  j.key("buffer_frame_range");
  range(j, d.buffer_frame_range);
  j.field("hog_pid", d.hog_pid);
  j.key("preferred_stereo");
  j.begin_array();
  for (uint32_t c : d.preferred_stereo) j.value(c);
  j.end_array();
  j.key("available_rates");
  j.begin_array();
  for (const AudioValueRange& r : d.available_rates) range(j, r);
  j.end_array();
  j.field("input_channels", d.input_channels);
  j.field("output_channels", d.output_channels);
  id_array(j, "input_streams", d.input_stream_ids);
  id_array(j, "output_streams", d.output_stream_ids);
  id_array(j, "owned_objects", d.owned_objects);
  id_array(j, "control_list", d.control_ids);
  j.key("streams");
  j.begin_array();
  for (const StreamDescription& s : d.streams) {
    j.begin_object();
    j.field("id", s.id);
    j.field("direction", s.input ? "input" : "output");
    j.field("class", four_cc_string(s.class_id));
    j.field("owner", s.owner);
    j.field("terminal_type", four_cc_string(s.terminal_type));
    j.field("starting_channel", s.starting_channel);
    j.field("latency", s.latency);
    j.field("is_active", s.is_active);
    // The same number as channels inside virtual_format, repeated at stream level.
    j.field("channels", s.virtual_format.mChannelsPerFrame);
    j.key("virtual_format");
    format(j, s.virtual_format);
    j.key("physical_format");
    format(j, s.physical_format);
    formats(j, "available_virtual_formats", s.available_virtual);
    formats(j, "available_physical_formats", s.available_physical);
    j.end_object();
  }
  j.end_array();
  j.key("controls");
  j.begin_array();
  for (const ControlDescription& c : d.controls) {
    j.begin_object();
    j.field("id", c.id);
    j.field("class", four_cc_string(c.class_id));
    j.field("base_class", four_cc_string(c.base_class));
    j.field("owner", c.owner);
    j.field("scope", four_cc_string(c.scope));
    j.field("element", c.element);
    // The base class decides, not the class: a volume control has its own class but the level
    // control as its base, and so gets scalar and decibels. Other controls carry a single value,
    // so readers must expect one set of keys or the other.
    if (c.base_class == kAudioLevelControlClassID) {
      j.field("scalar", double(c.scalar));
      j.field("decibels", double(c.decibels));
      j.key("decibel_range");
      range(j, c.decibel_range);
    } else {
      j.field("value", c.value);
    }
    j.end_object();
  }
  j.end_array();
  strings(j, "input_names", d.input_names);
  strings(j, "output_names", d.output_names);
  problems(j, d.problems);
  j.end_object();
}

// Shared by the run's layout and by the before and after of a configuration change; name tells
// them apart.
void layout(JsonWriter& j, const char* name, const LayoutSummary& l) {
  j.key(name);
  j.begin_object();
  j.field("sample_rate", l.sample_rate);
  j.field("buffer_frames", l.buffer_frames);
  j.field("input_channels", l.input_channels);
  j.field("output_channels", l.output_channels);
  j.end_object();
}

void io(JsonWriter& j, const RunReport& r) {
  const IoSnapshot& s = r.io;
  j.key("io");
  j.begin_object();
  j.field("seconds", r.run_seconds);
  j.field("cycles", s.cycles);
  j.field("read_calls", s.read_calls);
  j.field("write_calls", s.write_calls);
  j.field("call_errors", s.call_errors);
  // IoStats keeps the status unsigned, so it passes through int32_t to get its sign back:
  // 4294967246 becomes -50. Widening it directly would leave it positive.
  j.field("last_error_status", int64_t(int32_t(s.last_error_status)));
  // With no failed call the code is 0, which four_cc_string would turn into "0"; an empty string
  // is written instead.
  j.field("last_error_call", s.last_error_call ? four_cc_string(s.last_error_call) : std::string());
  j.field("overloads", s.overloads);
  j.field("thread_starts", s.thread_starts);
  j.field("realtime", s.realtime);
  j.field("late_max_ms", double(s.late_max_ns) / 1e6);
  // The mean is the sum in milliseconds over the cycle count: 3000000 ns in 4 cycles gives 0.75.
  // With no cycles 0 is written, since 0 divided by 0 is not finite and would come out as null.
  j.field("late_mean_ms", s.cycles ? double(s.late_sum_ns) / 1e6 / double(s.cycles) : 0.0);
  j.field("work_max_ms", double(s.work_max_ns) / 1e6);
  j.field("work_mean_ms", s.cycles ? double(s.work_sum_ns) / 1e6 / double(s.cycles) : 0.0);
  j.field("input_peak", double(s.in_peak));
  j.field("output_peak", double(s.out_peak));
  j.field("input_non_finite", s.in_non_finite);
  // Doubles are written with twelve significant digits, so a sample time that is a whole number
  // stays exact below 10^12.
  j.field("last_cycle_sample_time", s.last_cycle_sample);
  j.key("zero_timestamps");
  j.begin_object();
  j.field("reads", s.zts_reads);
  j.field("seen", s.zts_seen);
  j.field("first_sample_time", s.zts_first_sample);
  j.field("first_host_time", s.zts_first_host);
  j.field("first_seed", s.zts_first_seed);
  j.field("last_sample_time", s.zts_last_sample);
  j.field("last_host_time", s.zts_last_host);
  j.field("last_seed", s.zts_last_seed);
  j.field("seed_changes", s.zts_seed_changes);
  j.field("anomalies", s.zts_anomalies);
  j.field("ticks_per_frame", s.zts_ticks_per_frame);
  j.end_object();
  j.end_object();
}

// t_s and sequence belong to the sample record, the rest to its snapshot. The keys repeat the
// member names by hand, so a member added to the snapshot appears in the JSON only once a line is
// added here.
void telemetry_sample(JsonWriter& j, const TelemetrySample& t) {
  const kel::driver::TelemetrySnapshot& s = t.snapshot;
  j.begin_object();
  j.field("t_s", t.t_s);
  j.field("sequence", t.sequence);
  j.field("mono_ns", s.mono_ns);
  j.field("io_active", s.io_active);
  j.field("session_epoch", s.session_epoch);
  j.field("sample_rate", s.sample_rate);
  j.field("buffer_frames", s.buffer_frames);
  j.field("tx_packet_frames", s.tx_packet_frames);
  j.field("in_channels", s.in_channels);
  j.field("out_channels", s.out_channels);
  j.field("return_state", s.return_state);
  j.field("io_cycles", s.io_cycles);
  j.field("callback_gap_max_ns", s.callback_gap_max_ns);
  j.field("rx_gap_max_ns", s.rx_gap_max_ns);
  j.field("tx_gap_max_ns", s.tx_gap_max_ns);
  j.field("tx_call_max_ns", s.tx_call_max_ns);
  j.field("host_skips_in", s.host_skips_in);
  j.field("host_skipped_frames_in", s.host_skipped_frames_in);
  j.field("host_skipped_frames_playout", s.host_skipped_frames_playout);
  j.field("underrun_rebases", s.underrun_rebases);
  j.field("drift_trims", s.drift_trims);
  j.field("drift_crossfades", s.drift_crossfades);
  j.field("drift_flushes", s.drift_flushes);
  j.field("margin_growths", s.margin_growths);
  j.field("start_alignments", s.start_alignments);
  j.field("tx_slices_sent", s.tx_slices_sent);
  j.field("tx_encode_errors", s.tx_encode_errors);
  j.field("tx_slice_drops", s.tx_slice_drops);
  j.field("tx_frame_drops", s.tx_frame_drops);
  j.field("stale_audio_discarded", s.stale_audio_discarded);
  j.field("rejected_datagrams", s.rejected_datagrams);
  j.field("stray_datagrams", s.stray_datagrams);
  j.field("non_finite_samples", s.non_finite_samples);
  j.field("limited_samples", s.limited_samples);
  j.field("box_audio_datagrams", s.box_audio_datagrams);
  j.field("box_audio_last_sequence", s.box_audio_last_sequence);
  j.field("box_audio_last_first_channel", s.box_audio_last_first_channel);
  j.field("box_audio_taken", s.box_audio_taken);
  j.field("rate_raw_ppm", s.rate_raw_ppm);
  j.field("discipline_ppm", s.discipline_ppm);
  j.field("ring_level_frames", s.ring_level_frames);
  j.field("ring_setpoint_frames", s.ring_setpoint_frames);
  j.field("rate_usable", s.rate_usable);
  j.field("net_rtt_us", s.net_rtt_us);
  j.field("coverage_requested", s.coverage_requested);
  j.field("coverage_present", s.coverage_present);
  j.field("coverage_missing", s.coverage_missing);
  j.field("coverage_stale", s.coverage_stale);
  j.field("total_incidents", s.total_incidents);
  j.field("device_name", s.device_name);
  j.field("stagebox_ip", s.stagebox_ip);
  j.field("card_name", s.card_name);
  j.field("latency_mode", s.latency_mode);
  j.end_object();
}

}  // namespace

// Must also cope with a run cut short: when the plug-in can't be loaded, main passes a report with
// little more than path, mode, error and exit code filled in. Flags such as loaded and
// initialize_called then tell which parts hold results.
std::string run_report_json(const RunReport& r) {
  JsonWriter j;
  j.begin_object();
  j.field("tool", "kel-hal-host");
  j.field("mode", r.mode);

  j.key("plugin");
  j.begin_object();
  j.field("path", r.plugin_path);
  j.field("loaded", r.loaded);
  j.field("reference_count_after_load", r.count_after_load);
  j.field("initialize_called", r.initialize_called);
  // Written whether or not the call took place, so it has meaning only together with
  // initialize_called.
  status_fields(j, "initialize", r.initialize_status);
  j.field("class", four_cc_string(r.plugin.class_id));
  j.field("manufacturer", r.plugin.manufacturer);
  j.field("resource_bundle", r.plugin.resource_bundle);
  id_array(j, "devices", r.plugin.devices);
  id_array(j, "owned_objects", r.plugin.owned_objects);
  problems(j, r.plugin.problems);
  j.field("released", r.released);
  j.field("reference_count_after_release", r.count_after_release);
  j.end_object();

  j.key("devices");
  j.begin_array();
  for (const DeviceDescription& d : r.devices) device(j, d);
  j.end_array();

  j.key("final_device");
  // The key is present in both cases; null says that the device was not read again, which an
  // object of default values would hide.
  if (r.final_device_read) {
    device(j, r.final_device);
  } else {
    j.null();
  }

  j.key("run");
  j.begin_object();
  j.field("device", r.device);
  j.field("buffer_requested", r.buffer_requested);
  // The two inner keys exist only for a requested size, so a missing buffer_status means no
  // request, not a failure.
  if (r.buffer_requested) {
    j.field("buffer_request", r.buffer_request);
    status_fields(j, "buffer_status", r.buffer_status);
  }
  j.field("client_added", r.client_added);
  // Both statuses depend on the client having been added; otherwise neither key is written.
  if (r.client_added) {
    status_fields(j, "add_client", r.add_client_status);
    status_fields(j, "remove_client", r.remove_client_status);
  }
  // Written out here and not through status_fields because ok also needs the attempt: a start
  // never attempted, with status 0, has text "0" but ok false.
  j.key("start_io");
  j.begin_object();
  j.field("attempted", r.start_attempted);
  j.field("code", int64_t(r.start_status));
  j.field("text", r.start_status == 0 ? std::string("0") : four_cc_string(uint32_t(r.start_status)));
  j.field("ok", r.start_attempted && r.start_status == 0);
  j.end_object();
  j.field("stop_io_called", r.stop_attempted);
  if (r.stop_attempted) status_fields(j, "stop_io", r.stop_status);
  j.field("start_io_mono_ns", r.start_io_mono_ns);
  j.field("stop_io_mono_ns", r.stop_io_mono_ns);
  j.key("operations");
  j.begin_array();
  for (const IoOperationAnswer& a : r.operations) {
    j.begin_object();
    j.field("operation", four_cc_string(a.operation));
    j.field("status", int64_t(a.status));
    j.field("will_do", a.will_do);
    j.field("in_place", a.in_place);
    j.end_object();
  }
  j.end_array();
  layout(j, "layout", r.layout);
  j.field("output", r.output_description);
  j.end_object();

  io(j, r);

  j.key("io_latency");
  // null stands for latencies that were not read and keeps that apart from a real latency of 0
  // frames.
  if (!r.io_latency_read) {
    j.null();
  } else {
    j.begin_object();
    j.field("input_frames", r.io_input_latency);
    j.field("output_frames", r.io_output_latency);
    j.end_object();
  }

  j.key("recording");
  // The path doubles as the switch: when it is empty the frame counts are left out too.
  if (r.record_path.empty()) {
    j.null();
  } else {
    j.begin_object();
    j.field("path", r.record_path);
    j.field("frames", r.recorded_frames);
    j.field("dropped_frames", r.record_dropped_frames);
    j.end_object();
  }
  j.key("playback");
  // OutputSource stops advancing at the file's length, so frames_played equal to file_frames means
  // that the file was played to its end.
  if (r.play_path.empty()) {
    j.null();
  } else {
    j.begin_object();
    j.field("path", r.play_path);
    j.field("frames_played", r.played_frames);
    j.field("file_frames", r.play_file_frames);
    j.end_object();
  }

  j.key("config_changes");
  j.begin_array();
  // before and after have the same keys, so a move from 44100 to 48000 shows as two differing
  // sample_rate values in one entry.
  for (const ConfigChangeRecord& c : r.config_changes) {
    j.begin_object();
    j.field("device", c.device);
    j.field("action", c.action);
    j.field("performed", c.performed);
    j.field("status", int64_t(c.status));
    j.field("io_paused", c.io_paused);
    layout(j, "before", c.before);
    layout(j, "after", c.after);
    j.end_object();
  }
  j.end_array();

  j.key("notifications");
  j.begin_object();
  // This is the report's own counter, not the length of items, so a reader shouldn't take one for
  // the other.
  j.field("total", r.notifications_total);
  j.key("items");
  j.begin_array();
  for (const PropertyNotification& n : r.notifications) {
    j.begin_object();
    j.field("object", n.object);
    j.key("addresses");
    j.begin_array();
    // One notification can carry several addresses, hence the inner array. The element is a plain
    // number, while selector and scope are codes.
    for (const AudioObjectPropertyAddress& a : n.addresses) {
      j.begin_object();
      j.field("selector", four_cc_string(a.mSelector));
      j.field("scope", four_cc_string(a.mScope));
      j.field("element", a.mElement);
      j.end_object();
    }
    j.end_array();
    j.end_object();
  }
  j.end_array();
  j.end_object();

  j.key("telemetry");
  // With telemetry enabled but no samples the object is still written, with an empty samples
  // array, and failed_reads and problem stay available.
  if (!r.telemetry_enabled) {
    j.null();
  } else {
    j.begin_object();
    j.field("path", r.telemetry_path);
    j.field("failed_reads", r.telemetry_failed_reads);
    j.field("problem", r.telemetry_problem);
    j.key("samples");
    j.begin_array();
    for (const TelemetrySample& t : r.telemetry) telemetry_sample(j, t);
    j.end_array();
    j.end_object();
  }

  strings(j, "warnings", r.warnings);
  strings(j, "errors", r.errors);
  // main stores the code before it calls finish, so the document holds the same value that the
  // process returns.
  j.field("exit_code", r.exit_code);
  j.end_object();
  // text() refers to the writer's own string; returning by value copies it before j is destroyed.
  return j.text();
}

}  // namespace kel::halhost
