// The UDP transport's own part of the telemetry snapshot.
#include <cstring>
#include <string_view>

#include "driver/stagebox/transport_telemetry.h"
#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

// Gathers the transport's running counters, the box's audio mark, address and names, and the
// incident store into the caller's snapshot. The values are read one after another while the other
// threads may be counting, so totals can differ slightly from each other.
void UdpStageboxTransport::fill_telemetry(TelemetrySnapshot& s) const {
  s.tx_slices_sent = datagrams_sent();
  s.tx_encode_errors = encode_errors();
  s.tx_slice_drops = slice_drops();
  s.tx_frame_drops = frame_drops();
  // Counts what rx_dispatch skipped while draining: any datagram from the box except node status,
  // not only audio.
  s.stale_audio_discarded = drained_datagrams();
  s.rejected_datagrams = foreign_rejects();
  s.stray_datagrams = playout_.receiver().stray_drops();
  s.non_finite_samples = non_finite_input_samples();
  s.limited_samples = limited_input_samples();
  const BoxAudioMark mark = box_audio_mark();
  s.box_audio_datagrams = mark.datagrams;
  s.box_audio_last_sequence = mark.last_sequence;
  s.box_audio_last_first_channel = mark.last_first_channel;
  s.box_audio_taken = mark.taken;

  s.coverage_requested = diag_.coverage_requested();
  s.coverage_present = diag_.coverage_present();
  s.coverage_missing = diag_.coverage_missing();
  s.coverage_stale = diag_.coverage_stale();

  {
    // Held just for copying the address text; the block ends before the geometry is loaded.
    std::lock_guard<std::mutex> hold(config_lock_);
    TelemetrySnapshot::set_text(s.stagebox_ip, box_address_);
  }

  const StageboxGeometry g = geometry_.load();
  // The views point into the local copy g, and strnlen stops at the array's end if a name fills it
  // without a terminator.
  const std::string_view card(g.card_name, strnlen(g.card_name, sizeof g.card_name));
  const std::string_view model(g.model, strnlen(g.model, sizeof g.model));
  TelemetrySnapshot::set_text(s.card_name, card.empty() ? model : card);
  TelemetrySnapshot::set_text(s.latency_mode, telemetry_latency_mode_text(latency_mode()));

  diag_.copy_incident_store(s.incidents, &s.incidents_stored, &s.incident_write, &s.total_incidents);
}

}  // namespace kel::driver
