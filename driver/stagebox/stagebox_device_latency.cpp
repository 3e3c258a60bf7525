// The stagebox device's stream latencies and their change notifications.
#include <algorithm>
#include <cmath>

#include "driver/core/driver_log.h"
#include "driver/stagebox/stagebox_device.h"

namespace kel::driver {

// Works out the input and output latency from the transport's and the playout's current figures,
// and tells the host when either has moved. The latencies are computed afresh on each query, while
// the announcing step compares them with the values it last announced. Both rest on the shortest
// round trip seen during the IO run, which the announcing step refreshes first.
StreamLatencies StageboxDevice::current_stream_latencies() const {
  StreamLatencyInputs in;
  in.io_running = io_running();
  in.rate = rate();
  in.network_rtt_us = shortest_rtt_us_.load(std::memory_order_relaxed);
  if (transport_) in.transmit_hold_frames = transport_->transmit_target_frames();
  if (diagnostics_) {
    const PlayoutStats stats = diagnostics_->playout_stats();
    const PlayoutMargin margin = diagnostics_->playout_margin(buffer_frames());
    in.running_setpoint = stats.setpoint;
    in.start_setpoint = margin.quantum_frames + margin.margin_frames;
    in.held_level = stats.held_level;
    in.box_packet_frames = stats.packet_frames;
  }
  StreamLatencies out = compute_stream_latencies(in);
  // Without a transport that reports its playout nothing is known of the input path.
  if (!diagnostics_) out.input_frames = 0;
  return out;
}

uint32_t StageboxDevice::input_latency_frames() const { return current_stream_latencies().input_frames; }

uint32_t StageboxDevice::output_latency_frames() const { return current_stream_latencies().output_frames; }

// Keeps the minimum for the current IO run: readings of 900, 700 and 800 leave 700. Stopped IO or
// missing diagnostics resets it to -1, which stands for no reading. The load and the store are
// separate steps, so calls must not overlap.
void StageboxDevice::note_round_trip() {
  if (!io_running() || !diagnostics_) {
    shortest_rtt_us_.store(-1.0, std::memory_order_relaxed);
    return;
  }
  const double rtt = diagnostics_->echo_rtt_us();
  // An unusable reading leaves the earlier minimum in place.
  if (!std::isfinite(rtt) || rtt <= 0.0) return;
  const double shortest = shortest_rtt_us_.load(std::memory_order_relaxed);
  if (shortest <= 0.0 || rtt < shortest) shortest_rtt_us_.store(rtt, std::memory_order_relaxed);
}

void StageboxDevice::announce_latency_changes() {
  note_round_trip();
  const StreamLatencies now = current_stream_latencies();
  const bool first = !latency_known_;
  // While IO runs the held level wanders within a packet: the host hears of a move by a packet or
  // more. Otherwise every change is told.
  uint32_t input_step = 0, output_step = 0;
  if (io_running()) {
    input_step = diagnostics_ ? std::max<uint32_t>(diagnostics_->playout_stats().packet_frames, 1) : 1;
    output_step = transport_ ? std::max<uint32_t>(transport_->packet_frames(), 1) : 1;
  }
  // Compared with the last announced value, not the last computed one, so slow drift adds up: with
  // 500 announced and a step of 48, 520 and 540 stay quiet and 560 is told.
  const bool input_changed = !first && latency_moved(announced_input_latency_, now.input_frames, input_step);
  const bool output_changed = !first && latency_moved(announced_output_latency_, now.output_frames, output_step);
  latency_known_ = true;
  // The first call only records the starting values; both changed flags are false then, so it
  // returns without a log line or a notification.
  if (first || input_changed) announced_input_latency_ = now.input_frames;
  if (first || output_changed) announced_output_latency_ = now.output_frames;
  if (!input_changed && !output_changed) return;
  log_->logf("Stagebox#%zu: stream latency in %u out %u frames", index_, announced_input_latency_,
             announced_output_latency_);
  AudioServerPlugInHostRef h = host();
  if (!h || !h->PropertiesChanged) return;
  const AudioObjectPropertyAddress latency{kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal, 0};
  if (input_changed) h->PropertiesChanged(h, ids_.input_stream, 1, &latency);
  if (output_changed) h->PropertiesChanged(h, ids_.output_stream, 1, &latency);
}

}  // namespace kel::driver
