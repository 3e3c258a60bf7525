/*
 * Copies a transport's state into a telemetry snapshot in three layers: instrument readings if
 * there are any, values every transport has, then the UDP transport's own fields. Fields of a
 * skipped layer keep what the caller put there.
 */
#include "driver/stagebox/transport_telemetry.h"

#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

const char* telemetry_latency_mode_text(uint16_t code) { return (code & 0xFF) == 1 ? "low" : "reserve"; }

void fill_transport_telemetry(const IStageboxTransport& transport, const IStageboxTransportDiagnostics* diagnostics,
                              TelemetrySnapshot& s) {
  if (diagnostics) {
    const PlayoutStats p = diagnostics->playout_stats();
    s.drift_trims = p.trims;
    s.drift_crossfades = p.crossfades;
    s.drift_flushes = p.flushes;
    s.underrun_rebases = p.underrun_rebases;
    s.margin_growths = p.margin_growths;
    s.start_alignments = p.start_alignments;
    s.host_skipped_frames_playout = p.frames_skipped;
    s.ring_level_frames = double(p.ring_level);
    s.ring_setpoint_frames = p.setpoint;
    // Parts per billion become parts per million: 2500 ppb is stored as 2.5.
    s.rate_raw_ppm = diagnostics->rate_estimate_raw_ppb() / 1000.0;
    s.rate_usable = diagnostics->rate_estimate_usable() ? 1 : 0;
    s.net_rtt_us = diagnostics->echo_rtt_us();
  }
  s.tx_packet_frames = transport.packet_frames();
  s.return_state = uint32_t(transport.return_state());
  s.discipline_ppm = transport.clock_correction_ppb() / 1000.0;

  // The cast gives null for any other kind of transport, which then skips this layer.
  if (const auto* udp = dynamic_cast<const UdpStageboxTransport*>(&transport)) udp->fill_telemetry(s);
}

}  // namespace kel::driver
