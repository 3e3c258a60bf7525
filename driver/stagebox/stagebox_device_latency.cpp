// The stagebox device's stream latencies and their change notifications.
#include "driver/core/driver_log.h"
#include "driver/stagebox/stagebox_device.h"

namespace kel::driver {

uint32_t StageboxDevice::input_latency_frames() const {
  if (!diagnostics_) return 0;
  const PlayoutStats stats = diagnostics_->playout_stats();
  uint32_t setpoint = stats.setpoint;
  if (!io_running() || setpoint == 0) {
    const PlayoutMargin margin = diagnostics_->playout_margin(buffer_frames());
    setpoint = margin.quantum_frames + margin.margin_frames;
  }
  return setpoint + stats.packet_frames;
}

uint32_t StageboxDevice::output_latency_frames() const {
  return transport_ ? transport_->transmit_target_frames() : 0;
}

void StageboxDevice::announce_latency_changes() {
  const uint32_t input = input_latency_frames();
  const uint32_t output = output_latency_frames();
  const bool first = !latency_known_;
  const bool input_changed = input != announced_input_latency_;
  const bool output_changed = output != announced_output_latency_;
  latency_known_ = true;
  announced_input_latency_ = input;
  announced_output_latency_ = output;
  if (first || (!input_changed && !output_changed)) return;
  log_->logf("Stagebox#%zu: stream latency in %u out %u frames", index_, input, output);
  AudioServerPlugInHostRef h = host();
  if (!h || !h->PropertiesChanged) return;
  const AudioObjectPropertyAddress latency{kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal, 0};
  if (input_changed) h->PropertiesChanged(h, ids_.input_stream, 1, &latency);
  if (output_changed) h->PropertiesChanged(h, ids_.output_stream, 1, &latency);
}

}  // namespace kel::driver
