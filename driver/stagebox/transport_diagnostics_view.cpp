/*
 * Gathers what a stagebox device reports about its UDP transport by reading the transport's own
 * parts on demand. Most methods forward one question to the receiver, sender, playout or
 * instruments, while the snapshot and dump methods collect several answers into one result. The
 * `take_` calls consume what they read, so two consumers would split the values between them. The
 * only state kept here is the pair of mismatch fields, which lets successive event dumps report a
 * capture channel mismatch once per run instead of every time.
 */
#include "driver/stagebox/transport_diagnostics_view.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "driver/stagebox/playout_targets.h"
#include "driver/stagebox/transport_telemetry.h"

namespace kel::driver {

// The counters are read one after another and the ring levels after them, so the result is a set
// of close readings and not one atomic picture of the playout.
PlayoutStats TransportDiagnosticsView::playout_stats() const {
  const StageboxInputPlayout& playout = parts_.playout;
  const PlayoutCounters& c = playout.counters();
  PlayoutStats s;
  s.trims = PlayoutCounters::get(c.drift_trims);
  s.crossfades = PlayoutCounters::get(c.drift_crossfades);
  s.flushes = PlayoutCounters::get(c.drift_flushes);
  s.underrun_rebases = PlayoutCounters::get(c.underrun_rebases);
  s.margin_growths = PlayoutCounters::get(c.margin_growths);
  s.start_alignments = PlayoutCounters::get(c.start_alignments);
  s.frames_skipped = PlayoutCounters::get(c.host_skipped_frames_playout);
  s.ring_level = float(playout.ring_level());
  s.held_level = float(playout.held_level());
  s.setpoint = playout.ring_setpoint();
  s.packet_frames = playout.packet_frames();
  return s;
}

// Works the margin out afresh in a local `PlayoutTargets`, so asking about another host buffer
// size leaves the running playout as it is. Everything except `host_frames` comes from the current
// tuning and packet size.
PlayoutMargin TransportDiagnosticsView::playout_margin(uint32_t host_frames) const {
  const PlayoutTuning& tuning = parts_.playout.tuning();
  PlayoutTargets::Inputs in;
  in.packet_frames = parts_.playout.packet_frames();
  in.host_frames = host_frames;
  in.sample_rate = tuning.sample_rate();
  in.fw_margin_half_quanta = tuning.fw_margin_half_quanta();
  in.pair = tuning.selected_pair();
  PlayoutTargets targets;
  targets.compute(in);
  return PlayoutMargin{targets.quantum, uint32_t(targets.base_margin)};
}

// The high byte tells where the mode comes from and the low byte whether it is low latency. File
// mode wins over the box: with `latency_mode_file` at 1 the code is 0x201. Otherwise box mode 2
// gives 0x101, box mode 1 gives 0x100, and any other box mode gives 0.
// `telemetry_latency_mode_text` looks at the low byte alone, so 0x201 and 0x101 both read "low".
uint16_t TransportDiagnosticsView::latency_mode() const {
  if (parts_.playout.tuning().file_mode()) return uint16_t(0x200 | parts_.settings.load().latency_mode_file);
  switch (parts_.receiver.box_latency_mode()) {
    case 2:
      return 0x101;
    case 1:
      return 0x100;
    default:
      return 0;
  }
}

bool TransportDiagnosticsView::take_latency_mode_changed() { return parts_.receiver.take_latency_mode_changed(); }
double TransportDiagnosticsView::rate_estimate_ppb() const { return parts_.receiver.rate_tracker().gated_ppb(); }
bool TransportDiagnosticsView::rate_estimate_usable() const { return parts_.receiver.rate_tracker().raw_usable(); }
double TransportDiagnosticsView::rate_estimate_raw_ppb() const { return parts_.receiver.rate_tracker().raw_ppb(); }
uint64_t TransportDiagnosticsView::rate_points() const { return parts_.receiver.rate_tracker().points(); }
bool TransportDiagnosticsView::domain_rate_usable() const { return parts_.receiver.rate_tracker().domain_usable(); }
double TransportDiagnosticsView::domain_rate_ppb() const { return parts_.receiver.rate_tracker().domain_ppb(); }
uint64_t TransportDiagnosticsView::take_max_rx_gap_ns() { return parts_.receiver.take_max_gap_ns(); }
uint64_t TransportDiagnosticsView::take_max_tx_interval_ns() { return parts_.sender.take_max_interval_ns(); }
uint64_t TransportDiagnosticsView::take_max_tx_packet_ns() { return parts_.sender.take_max_packet_ns(); }

bool TransportDiagnosticsView::take_rx_gap_histogram(LatencyHistogram& out) {
  return parts_.instruments.take_rx_gap_histogram(out);
}

bool TransportDiagnosticsView::take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches,
                                                        uint64_t* rx_datagrams) {
  return parts_.instruments.take_tx_packet_histogram(out, rx_batches, rx_datagrams);
}

bool TransportDiagnosticsView::take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends) {
  return parts_.instruments.take_tx_send_histogram(out, failed_sends);
}

double TransportDiagnosticsView::echo_rtt_us() const { return parts_.claims.echo().rtt_us(); }

void TransportDiagnosticsView::dump_events(size_t device_index, DumpSink sink) {
  const TransmitRing& ring = parts_.sender.ring();
  // One copy of the sender's counters feeds all three loss figures below, so they belong to the
  // same reading.
  const SenderCounters sent = parts_.sender.counters();
  TransportDumpInputs inputs;
  // `inputs` borrows the playout's event log by pointer, so the playout must outlive the dump
  // call.
  inputs.io_events = &parts_.playout.io_events();
  inputs.playout_generation = parts_.playout.configure_generation();
  inputs.playout_fill_frames = parts_.playout.fill_frames();
  inputs.quiesce_timeouts = ring.quiesce_timeouts();
  inputs.reconfigure_dropped_frames = ring.reconfigure_dropped_frames();
  inputs.encode_errors = sent.encode_errors;
  inputs.slice_drops = sent.slice_drops;
  inputs.frame_drops = sent.frame_drops;
  parts_.instruments.dump_events(device_index, sink, inputs);
  // Comes after the instruments' dump, so the mismatch line closes the output for this device.
  say_capture_mismatch(device_index, sink);
}

void TransportDiagnosticsView::say_capture_mismatch(size_t device_index, DumpSink sink) {
  const uint64_t rejects = parts_.receiver.mismatch_rejects();
  // Works on the growth since the last dump, not the total. With totals of 40, 55, 55 and 60 at
  // four dumps, the growth is 40, 15, 0 and 5: the first dump speaks, the second stays quiet, the
  // third arms the message again and the fourth speaks.
  const uint64_t fresh = rejects - mismatch_rejects_seen_;
  // Stored before the early returns, so that a silent dump also moves the baseline forward.
  // Otherwise old refusals would count as fresh at the next dump.
  mismatch_rejects_seen_ = rejects;
  if (fresh == 0) {
    mismatch_said_ = false;
    return;
  }
  if (mismatch_said_) return;
  mismatch_said_ = true;
  // The Cyrillic letters take two bytes each in UTF-8, so the text fills far more of this buffer
  // than its length suggests. `snprintf` cuts off what does not fit, so a longer message needs a
  // larger array. The number printed is the running total, not the growth since the last dump.
  char line[256];
  std::snprintf(line, sizeof line,
                "Stagebox#%zu: коробка шлёт захват на %u каналов, а объявляет %u — входы молчат (отброшено "
                "датаграмм: %llu)",
                device_index, unsigned(parts_.receiver.mismatch_channels()),
                unsigned(parts_.settings.load().input_channels), static_cast<unsigned long long>(rejects));
  sink(line);
}

void TransportDiagnosticsView::dump_start_trace(size_t device_index, DumpSink sink) {
  // Held while the records are taken and while they are formatted, so `sink` runs under this lock
  // and must not call anything that asks for it again.
  std::lock_guard<std::mutex> hold(parts_.instruments.diagnostics_lock());
  std::vector<StartTraceRecord> records;
  if (parts_.playout.take_start_trace(records)) {
    StageboxTransportDiagnostics::format_start_trace(records.data(), records.size(), device_index, sink);
  }
}

// Calls none of the `take_` methods, so building a snapshot does not use up the maxima, histograms
// or change flag that other readers wait for.
void TransportDiagnosticsView::fill_telemetry(TelemetrySnapshot& s) const {
  const SenderCounters sent = parts_.sender.counters();
  const StageboxReceiver& received = parts_.receiver;
  s.tx_slices_sent = sent.datagrams_sent;
  s.tx_encode_errors = sent.encode_errors;
  s.tx_slice_drops = sent.slice_drops;
  s.tx_frame_drops = sent.frame_drops;
  s.stale_audio_discarded = received.drained_datagrams();
  s.rejected_datagrams = received.foreign_rejects();
  s.stray_datagrams = parts_.playout.receiver().stray_drops();
  s.non_finite_samples = received.non_finite_input_samples();
  s.limited_samples = received.limited_input_samples();
  // Copied once, so the four fields below describe the same mark.
  const BoxAudioMark mark = received.box_audio_mark();
  s.box_audio_datagrams = mark.datagrams;
  s.box_audio_last_sequence = mark.last_sequence;
  s.box_audio_last_first_channel = mark.last_first_channel;
  s.box_audio_taken = mark.taken;

  const StageboxTransportDiagnostics& instruments = parts_.instruments;
  s.coverage_requested = instruments.coverage_requested();
  s.coverage_present = instruments.coverage_present();
  s.coverage_missing = instruments.coverage_missing();
  s.coverage_stale = instruments.coverage_stale();

  TelemetrySnapshot::set_text(s.stagebox_ip, parts_.link.box_address());

  const StageboxGeometry g = received.geometry();
  // `strnlen` stops at the array's size, so a name that fills the whole array without a
  // terminating zero is still read within bounds. Both views point into `g`, which must stay alive
  // until the text is copied.
  const std::string_view card(g.card_name, strnlen(g.card_name, sizeof g.card_name));
  const std::string_view model(g.model, strnlen(g.model, sizeof g.model));
  // A box that gives no card name is shown by its model instead.
  TelemetrySnapshot::set_text(s.card_name, card.empty() ? model : card);
  TelemetrySnapshot::set_text(s.latency_mode, telemetry_latency_mode_text(latency_mode()));

  instruments.copy_incident_store(s.incidents, &s.incidents_stored, &s.incident_write, &s.total_incidents);
}

}  // namespace kel::driver
