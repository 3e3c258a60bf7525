#include "driver/stagebox/apply_driver_tuning.h"

#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

void apply_driver_tuning(UdpStageboxTransport& transport, const DriverTuning& t) {
  PlayoutTuning& playout = transport.playout().tuning();
  playout.set_fw_margin_half_quanta(t.fw_margin_half_quanta);
  if (t.latency_mode_given) {
    transport.set_latency_mode_file(t.latency_mode_low != 0);
    playout.set_file_latency_mode(t.latency_mode_low != 0);
  } else {
    playout.clear_file_latency_mode();
  }
  playout.set_growth_half_quanta(t.mac_margin_growth_half_quanta);
  transport.set_clock_correction_tuning(t.ring_gain_ppb_per_frame, t.ring_max_correction_ppb,
                                        double(t.rate_hold_percent) / 100.0);
  playout.set_ring_integral_ppb_per_frame_sec(t.ring_integral_ppb_per_frame_sec);
  playout.set_ring_max_integral_ppb(t.ring_max_integral_ppb);
  playout.set_trim_headroom_frames(t.trim_headroom_frames);
  transport.set_rate_window_ms(t.rate_min_window_ms);
  playout.set_grow_only_below_ms(t.grow_only_below_ms);
  transport.set_mtu(t.effective_mtu());
}

}  // namespace kel::driver
