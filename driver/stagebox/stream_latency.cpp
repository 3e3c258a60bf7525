#include "driver/stagebox/stream_latency.h"

#include <algorithm>
#include <cmath>

namespace kel::driver {
namespace {

// More than any ring or network could hold: a bound that keeps the sums in range.
constexpr double kMaxFrames = 1 << 22;

}  // namespace

StreamLatencies compute_stream_latencies(const StreamLatencyInputs& in) {
  double one_way = 0.0;
  if (in.rate != 0 && std::isfinite(in.network_rtt_us) && in.network_rtt_us > 0.0)
    one_way = std::min(in.network_rtt_us * 0.5 * double(in.rate) / 1e6, kMaxFrames);
  double held = 0.0;
  if (!in.io_running || in.running_setpoint == 0) {
    held = double(in.start_setpoint);
  } else if (std::isfinite(in.held_level) && in.held_level >= 0.0) {
    held = std::min(in.held_level, kMaxFrames);
  } else {
    held = double(in.running_setpoint);
  }
  StreamLatencies out;
  out.input_frames = uint32_t(std::llround(held + one_way)) + in.box_packet_frames;
  out.output_frames = in.transmit_hold_frames + uint32_t(std::llround(one_way));
  return out;
}

}  // namespace kel::driver
