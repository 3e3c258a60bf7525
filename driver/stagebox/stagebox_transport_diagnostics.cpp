/*
 * Turns what the transport's threads recorded into text lines for a sink and incidents kept in a
 * fixed set of slots. dump_events drives the periodic report under lock_: it drains the event
 * rings, then the flight recorders, then prints counters that changed since the previous dump.
 * Both draining steps end in store_incident, which relies on that lock, while the copy methods
 * take it themselves to read the slots. Histograms and plain counters bypass the lock, and their
 * take methods reset what they read. format_start_trace stands apart and works only on the records
 * passed in.
 */
#include "driver/stagebox/stagebox_transport_diagnostics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/audio/event_record.h"
#include "platform/host_time.h"

namespace kel::driver {
namespace {

// Same order as rings and recorders_ in dump_flight_recorders, which index all three with one
// number.
constexpr const char* kStreamNames[3] = {"rx", "io", "tx"};

// Appends formatted text to a line of capacity bytes; what does not fit is cut.
void append(char* line, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char* line, size_t capacity, const char* fmt, ...) {
  const size_t used = std::strlen(line);
  // With no room for one more character before the terminator, the line stays as it is. Otherwise
  // vsnprintf ends even a cut text with a zero, so the strlen of the next append still finds the
  // end.
  if (used + 1 >= capacity) return;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line + used, capacity - used, fmt, args);
  va_end(args);
}

// Times become relative to the trigger, so records before it get a negative rel_us. The record's
// flags travel as the sample's kind.
FlightSample sample_from_flight(const FlightRecord& r, const FlightRecord& trigger) {
  FlightSample s;
  s.rel_us = StageboxTransportDiagnostics::to_us(r.mono_ns - trigger.mono_ns);
  s.headroom_us = StageboxTransportDiagnostics::to_us(r.headroom_ns);
  s.queued_frames = r.queued_frames;
  s.seq = r.seq;
  s.kind = r.flags;
  s.marker = FlightSample::kMarkerFlight;
  return s;
}

}  // namespace

// Division drops the fraction towards zero, so -1500 ns gives -1. The clamp keeps the result
// inside int32_t: 3'000'000'000'000 ns is 3'000'000'000 us, which would not fit, and comes out as
// 2'000'000'000.
int32_t StageboxTransportDiagnostics::to_us(int64_t ns) {
  const int64_t us = ns / 1000;
  return int32_t(std::clamp<int64_t>(us, -2'000'000'000, 2'000'000'000));
}

// Each call adds one request and exactly one outcome; a source that is neither kernel nor
// truncated counts as missing. The stale count is not touched here.
void StageboxTransportDiagnostics::count_coverage(platform::net::ReceiveTimeSource source) {
  coverage_requested_.fetch_add(1, std::memory_order_relaxed);
  switch (source) {
    case platform::net::ReceiveTimeSource::kKernel:
      coverage_present_.fetch_add(1, std::memory_order_relaxed);
      break;
    case platform::net::ReceiveTimeSource::kControlTruncated:
      coverage_truncated_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      coverage_missing_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

// Takes no lock and resets each item separately, so a count made by another thread meanwhile may
// land on either side of the reset.
void StageboxTransportDiagnostics::clear_histograms() {
  rx_gap_hist.clear();
  tx_packet_hist.clear();
  tx_send_hist.clear();
  failed_sends.store(0, std::memory_order_relaxed);
  rx_batches.store(0, std::memory_order_relaxed);
  rx_datagrams.store(0, std::memory_order_relaxed);
}

// The lock keeps a running dump from draining the flight rings while they are emptied. Stored
// incidents are kept.
void StageboxTransportDiagnostics::clear_flight_and_coverage() {
  std::lock_guard<std::mutex> hold(lock_);
  rx_flight.clear();
  io_flight.clear();
  tx_flight.clear();
  coverage_requested_.store(0, std::memory_order_relaxed);
  coverage_present_.store(0, std::memory_order_relaxed);
  coverage_missing_.store(0, std::memory_order_relaxed);
  coverage_truncated_.store(0, std::memory_order_relaxed);
  coverage_stale_.store(0, std::memory_order_relaxed);
}

bool StageboxTransportDiagnostics::take_rx_gap_histogram(LatencyHistogram& out) {
  rx_gap_hist.take(out);
  return true;
}

bool StageboxTransportDiagnostics::take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches_out,
                                                            uint64_t* rx_datagrams_out) {
  tx_packet_hist.take(out);
  // exchange reads and clears in one step, so an increment falls into this reading or the next and
  // is not lost. The counters are cleared even when the caller passes null for them. The two are
  // taken one after the other, so a batch arriving in between can be split across readings.
  const uint64_t batches = rx_batches.exchange(0, std::memory_order_relaxed);
  const uint64_t datagrams = rx_datagrams.exchange(0, std::memory_order_relaxed);
  if (rx_batches_out != nullptr) *rx_batches_out = batches;
  if (rx_datagrams_out != nullptr) *rx_datagrams_out = datagrams;
  return true;
}

bool StageboxTransportDiagnostics::take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends_out) {
  tx_send_hist.take(out);
  const uint64_t failed = failed_sends.exchange(0, std::memory_order_relaxed);
  if (failed_sends_out != nullptr) *failed_sends_out = failed;
  return true;
}

// Call with lock_ held. incident_write_ keeps counting up and its remainder picks the slot, so
// once all kIncidentSlots are full the oldest incident is overwritten. incidents_stored_ stops at
// the slot count, while incidents_total_ goes on.
void StageboxTransportDiagnostics::store_incident(FlightIncident incident) {
  incident.wall_ms = uint64_t(platform::wall_ns() / 1'000'000);
  incidents_[incident_write_ % kIncidentSlots] = incident;
  ++incident_write_;
  ++incidents_total_;
  if (incidents_stored_ < kIncidentSlots) ++incidents_stored_;
}

// Copies every slot, filled or not, so out needs room for all of incidents_. write is a running
// count rather than a slot: the newest incident sits at (write - 1) % kIncidentSlots once anything
// is stored.
void StageboxTransportDiagnostics::copy_incidents(FlightIncident* out, uint32_t* stored, uint32_t* write) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (out != nullptr) std::copy(incidents_.begin(), incidents_.end(), out);
  if (stored != nullptr) *stored = incidents_stored_;
  if (write != nullptr) *write = incident_write_;
}

uint64_t StageboxTransportDiagnostics::incidents_total() const {
  std::lock_guard<std::mutex> hold(lock_);
  return incidents_total_;
}

// Reads the total under the same lock as the slots, so it matches them. Calling copy_incidents and
// then incidents_total could let a new incident in between.
void StageboxTransportDiagnostics::copy_incident_store(FlightIncident* out, uint32_t* stored, uint32_t* write,
                                                      uint64_t* total) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (out != nullptr) std::copy(incidents_.begin(), incidents_.end(), out);
  if (stored != nullptr) *stored = incidents_stored_;
  if (write != nullptr) *write = incident_write_;
  if (total != nullptr) *total = incidents_total_;
}

// Runs with lock_ held by dump_events. It therefore reads incidents_total_ directly, since
// incidents_total() would lock the same mutex again.
void StageboxTransportDiagnostics::dump_event_ring(EventRing& ring, const char* name, size_t index, DumpSink line,
                                                   const TransportDumpInputs& inputs) {
  const uint64_t generation = inputs.playout_generation;
  const uint32_t fill = inputs.playout_fill_frames;
  EventRecord chunk[kChunk];
  size_t taken = 0;
  while (taken < kMaxEventsPerDump) {
    // The cap on events per dump bounds the time spent here even if the ring is being refilled;
    // what is left waits for the next dump.
    const size_t want = std::min<size_t>({kMaxEventsPerDump - taken, ring.fill(), kChunk});
    if (want == 0) break;
    const size_t n = ring.take(chunk, want);
    if (n == 0) break;
    taken += n;
    for (size_t i = 0; i < n; ++i) {
      const EventRecord& rec = chunk[i];
      char event[128];
      std::snprintf(event, sizeof event, "[Event] t=%llu kind=%s value=%u", (unsigned long long)rec.t_ns,
                    event_kind_name(rec.kind), rec.value);
      char text[256];
      std::snprintf(text, sizeof text, "Stagebox#%zu %s", index, event);
      if (line) line(text);
      // With flight recorders on, incidents come from dump_flight_recorders instead, so events are
      // only printed.
      if (flight_recorders_on() || !is_incident_worthy(rec.kind, rec.value)) continue;
      FlightIncident incident{};
      // store_incident raises the total by one, so this id equals the total after the incident is
      // stored.
      incident.id = incidents_total_ + 1;
      incident.mono_ns = platform::monotonic_ns();
      incident.epoch = generation;
      incident.kind = rec.kind;
      incident.frames = rec.value;
      // An event carries a single value, which fills both headroom_us and seq. queued_frames is
      // the playout fill handed to this dump, not the fill when the event happened.
      auto sample_of = [&](const EventRecord& r) {
        FlightSample s;
        s.rel_us = to_us(r.t_ns - rec.t_ns);
        s.headroom_us = int32_t(r.value);
        s.queued_frames = fill;
        s.seq = r.value;
        s.kind = r.kind;
        s.marker = FlightSample::kMarkerEvent;
        return s;
      };
      // The test avoids wrapping below zero, as i is unsigned: near the start of the chunk the
      // walk begins at 0. Neighbours come from this chunk only, so an event at its edge has fewer
      // of them.
      for (size_t j = i >= kNeighbours ? i - kNeighbours : 0; j < i; ++j) incident.add_pre_sample(sample_of(chunk[j]));
      for (size_t j = i + 1; j < n && j <= i + kNeighbours; ++j) incident.add_post_sample(sample_of(chunk[j]));
      incident.pre = incident.pre_count;
      incident.post = incident.post_count;
      incident.set_stream(name);
      incident.set_summary(text);
      store_incident(incident);
    }
  }
  // Taken even without a sink. The printed value is capped at 4294967295, since a plain cast would
  // turn 4294967296 into 0.
  const uint64_t dropped = ring.take_dropped();
  if (dropped != 0 && line) {
    char event[128];
    std::snprintf(event, sizeof event, "[Event] t=%llu kind=%s value=%u", (unsigned long long)platform::wall_ns(),
                  "dropped", unsigned(std::min<uint64_t>(dropped, 4294967295ull)));
    char text[256];
    std::snprintf(text, sizeof text, "Stagebox#%zu/%s %s", index, name, event);
    line(text);
  }
}

void StageboxTransportDiagnostics::dump_flight_recorders(size_t index, DumpSink line) {
  // Also skips the coverage line below and leaves the rings undrained.
  if (!flight_recorders_on()) return;
  FlightRing* rings[3] = {&rx_flight, &io_flight, &tx_flight};
  FlightRecord chunk[kChunk];
  for (size_t s = 0; s < 3; ++s) {
    // All three rings are emptied into their recorders before captures are collected, so a capture
    // can complete with records that arrived just before this dump.
    for (;;) {
      const size_t n = rings[s]->take(chunk, kChunk);
      if (n == 0) break;
      for (size_t i = 0; i < n; ++i) recorders_[s].feed(chunk[i]);
    }
  }
  for (size_t s = 0; s < 3; ++s) {
    for (const FlightCapture& capture : recorders_[s].take_completed()) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "Stagebox#%zu [FlightIncident] stream=%s id=%llu kind=%u epoch=%llu seq=%u pre=%zu post=%zu "
                    "mono=%llu",
                    index, kStreamNames[s], (unsigned long long)capture.id, unsigned(capture.trigger.flags),
                    (unsigned long long)capture.trigger.epoch, capture.trigger.seq, capture.pre.size(),
                    capture.post.size(), (unsigned long long)capture.trigger.mono_ns);
      FlightIncident incident{};
      incident.id = capture.id;
      incident.mono_ns = uint64_t(capture.trigger.mono_ns);
      incident.epoch = capture.trigger.epoch;
      incident.seq = capture.trigger.seq;
      incident.frames = capture.trigger.frames;
      incident.kind = capture.trigger.flags;
      // pre and post give the size of the capture, up to 64, while the samples added below are at
      // most kNeighbours per side. For events, both fields are the number of samples held.
      incident.pre = uint32_t(std::min<size_t>(capture.pre.size(), 64));
      incident.post = uint32_t(std::min<size_t>(capture.post.size(), 64));
      // Keeps the records nearest the trigger: the last ones of pre here, and the first ones of
      // post below.
      const size_t first_pre = capture.pre.size() > kNeighbours ? capture.pre.size() - kNeighbours : 0;
      for (size_t j = first_pre; j < capture.pre.size(); ++j)
        incident.add_pre_sample(sample_from_flight(capture.pre[j], capture.trigger));
      for (size_t j = 0; j < capture.post.size() && j < kNeighbours; ++j)
        incident.add_post_sample(sample_from_flight(capture.post[j], capture.trigger));
      incident.set_stream(kStreamNames[s]);
      incident.set_summary(text);
      store_incident(incident);
      if (line) line(text);
    }
  }
  // Printed at each dump whose requested count is not zero, whether or not it changed.
  if (coverage_requested() != 0 && line) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Stagebox#%zu [Coverage] requested=%llu present=%llu missing=%llu truncated=%llu stale=%llu", index,
                  (unsigned long long)coverage_requested(), (unsigned long long)coverage_present(),
                  (unsigned long long)coverage_missing(), (unsigned long long)coverage_truncated(),
                  (unsigned long long)coverage_stale());
    line(text);
  }
}

// The sink is called with lock_ held, so it must not call back into a method that takes the lock,
// such as copy_incidents.
void StageboxTransportDiagnostics::dump_events(size_t index, DumpSink line, const TransportDumpInputs& inputs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (inputs.io_events != nullptr) dump_event_ring(*inputs.io_events, "io", index, line, inputs);
  dump_event_ring(rx_events, "rx", index, line, inputs);
  dump_event_ring(tx_events, "tx", index, line, inputs);
  dump_flight_recorders(index, line);

  // A counter is news when it is nonzero and differs from the last dump. Going from 5 to 5 or from
  // 5 to 0 prints nothing, but 0 is then remembered, so a later 5 is printed again.
  auto is_new = [](uint64_t value, uint64_t saved) { return value != 0 && value != saved; };
  const bool timeouts_new = is_new(inputs.quiesce_timeouts, reported_quiesce_timeouts_);
  const bool drops_new = is_new(inputs.reconfigure_dropped_frames, reported_reconfigure_drops_);
  // Saved only after both comparisons, and saved even without a sink, so a change seen by a silent
  // dump is not reported later.
  reported_quiesce_timeouts_ = inputs.quiesce_timeouts;
  reported_reconfigure_drops_ = inputs.reconfigure_dropped_frames;
  if ((timeouts_new || drops_new) && line) {
    char text[256];
    std::snprintf(text, sizeof text, "Stagebox#%zu [Reconfigure] timeouts=%u dropped_frames=%llu", index,
                  inputs.quiesce_timeouts, (unsigned long long)inputs.reconfigure_dropped_frames);
    line(text);
  }
  const bool encode_new = is_new(inputs.encode_errors, reported_encode_errors_);
  const bool slice_new = is_new(inputs.slice_drops, reported_slice_drops_);
  const bool frame_new = is_new(inputs.frame_drops, reported_frame_drops_);
  reported_encode_errors_ = inputs.encode_errors;
  reported_slice_drops_ = inputs.slice_drops;
  reported_frame_drops_ = inputs.frame_drops;
  // One changed counter prints all three, so an unchanged value can appear beside a new one.
  if ((encode_new || slice_new || frame_new) && line) {
    char text[256];
    std::snprintf(text, sizeof text, "Stagebox#%zu [TxDrops] encode_errors=%llu slice_drops=%llu frame_drops=%llu",
                  index, (unsigned long long)inputs.encode_errors, (unsigned long long)inputs.slice_drops,
                  (unsigned long long)inputs.frame_drops);
    line(text);
  }
}

void StageboxTransportDiagnostics::format_start_trace(const StartTraceRecord* records, size_t n, size_t index,
                                                      DumpSink line) {
  if (!line) return;
  // Null records count as an empty trace, which still gets its summary line, with align@-1.
  if (records == nullptr) n = 0;
  unsigned counts[8] = {};
  long long align = -1;
  unsigned first_setpoint = 0;
  const unsigned last_setpoint = n != 0 ? records[n - 1].setpoint : 0;
  unsigned min_avail = 0, max_avail = 0;
  size_t max_index = 0;
  bool any_audible = false;
  bool over = false;
  for (size_t k = 0; k < n; ++k) {
    const StartTraceRecord& r = records[k];
    // counts is indexed by flag bit, over all records, silent ones included.
    for (int b = 0; b < 8; ++b) {
      if ((r.flags >> b) & 1u) ++counts[b];
    }
    if (align < 0 && (r.flags & StartTraceRecord::kAlign) != 0) align = (long long)k;
    if (first_setpoint == 0 && r.setpoint != 0) first_setpoint = r.setpoint;
    // Silent records stay out of the avail range and the overfill test, but their flags and
    // setpoints have already been counted.
    if ((r.flags & StartTraceRecord::kSilence) != 0) continue;
    if (!any_audible || r.avail < min_avail) min_avail = r.avail;
    // The strict comparison keeps the first record that reached the maximum.
    if (!any_audible || r.avail > max_avail) max_avail = r.avail, max_index = k;
    any_audible = true;
    // More than a third above the setpoint counts as overfilled. With a setpoint of 100 the limit
    // is 100 + 33, so 133 passes and 134 sets over.
    if (r.setpoint != 0 && r.avail > r.setpoint + r.setpoint / 3) over = true;
  }
  const unsigned sil = counts[0], rb = counts[2], skip = counts[3], xf = counts[4], fl = counts[5],
                 short_reads = counts[6], wait = counts[7];
  char summary[240];
  std::snprintf(summary, sizeof summary,
                "Stagebox#%zu start-trace: n=%zu avail=%u..%u max@%zu setpt=%u>%u sil=%u align@%lld xf=%u fl=%u rb=%u "
                "wait=%u short=%u skip=%u",
                index, n, min_avail, max_avail, max_index, first_setpoint, last_setpoint, sil, align, xf, fl, rb, wait,
                short_reads, skip);
  line(summary);
  // Silence and waits alone do not bring out the detailed trace; one of the other listed flags or
  // an overfill is needed.
  if (n == 0 || !(xf != 0 || fl != 0 || short_reads != 0 || skip != 0 || rb != 0 || over)) return;

  constexpr size_t kLineBytes = 240;
  constexpr size_t kEntriesPerLine = 10;
  constexpr size_t kMaxLines = 120;
  char text[kLineBytes];
  // Overwrites the buffer from its start, which also resets the length that append measures.
  auto begin_line = [&] { std::snprintf(text, sizeof text, "Stagebox#%zu trace i:avail/lvl", index); };
  begin_line();
  size_t entries = 0;
  size_t lines = 0;
  for (size_t k = 0; k < n && lines < kMaxLines; ++k) {
    const StartTraceRecord& r = records[k];
    // Thins the trace to each eighth record, the maximum, and records with a flag above bit 0.
    // Record 3 with flags 1 is left out, with flags 2 it is printed.
    if (!(k % 8 == 0 || k == max_index || r.flags >= 2)) continue;
    if (r.flags != 0) {
      append(text, sizeof text, " %zu:%u/%u+%x", k, unsigned(r.avail), unsigned(r.level), unsigned(r.flags));
    } else {
      append(text, sizeof text, " %zu:%u/%u", k, unsigned(r.avail), unsigned(r.level));
    }
    if (++entries == kEntriesPerLine) {
      line(text);
      ++lines;
      entries = 0;
      begin_line();
    }
  }
  // Sends the last partly filled line. If the line limit ended the loop, entries is 0 and nothing
  // more follows.
  if (entries != 0) line(text);
}

}  // namespace kel::driver
