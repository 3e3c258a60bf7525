/*
 * Spreads one set of tuning values over the three places that use them: the playout's own tuning,
 * the receiver's rate tracker, and the transport settings, which are changed through a callback
 * passed to tune().
 */
#include "driver/stagebox/apply_driver_tuning.h"

#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

void apply_driver_tuning(UdpStageboxTransport& transport, const DriverTuning& t) {
  PlayoutTuning& playout = transport.playout().tuning();
  playout.set_fw_margin_half_quanta(t.fw_margin_half_quanta);
  // Whether a mode was given is kept apart from its value, so a given 0 is an explicit choice
  // against low latency and not the same as no choice.
  if (t.latency_mode_given) {
    playout.set_file_latency_mode(t.latency_mode_low != 0);
  } else {
    playout.clear_file_latency_mode();
  }
  playout.set_growth_half_quanta(t.mac_margin_growth_half_quanta);
  playout.set_ring_integral_ppb_per_frame_sec(t.ring_integral_ppb_per_frame_sec);
  playout.set_ring_max_integral_ppb(t.ring_max_integral_ppb);
  playout.set_trim_headroom_frames(t.trim_headroom_frames);
  playout.set_grow_only_below_ms(t.grow_only_below_ms);
  transport.receiver().rate_tracker().set_window_ms(t.rate_min_window_ms);
  transport.tune([&t](TransportSettings& s) {
    if (t.latency_mode_given) s.latency_mode_file = t.latency_mode_low != 0 ? 1 : 0;
    s.ring_gain_ppb = t.ring_gain_ppb_per_frame;
    s.ring_max_ppb = t.ring_max_correction_ppb;
    // A percentage becomes a fraction here: 25 is stored as 0.25.
    s.rate_hold = double(t.rate_hold_percent) / 100.0;
    s.mtu = t.effective_mtu();
  });
}

}  // namespace kel::driver
