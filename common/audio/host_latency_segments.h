#pragma once
// The host side's latency model: eight segments from the host's buffer and safety settings, the
// packet size, the receive margin and the echo round trip, and the one-line JSON texts that carry
// segments and observations to the diagnostic tools.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/audio/host_latency_inputs.h"
#include "common/audio/latency_segment.h"

namespace kel::driver {

constexpr size_t kHostLatencySegments = 8;

// The eight host segments, in the order host_out_buffer, host_out_safety, send_packetize,
// net_down, net_up, mac_rx_margin, host_in_buffer, host_in_safety; a segment whose inputs are
// missing has no value and origin unknown.
std::array<LatencySegment, kHostLatencySegments> build_host_latency_segments(const HostLatencyInputs& inputs);

// Writes the JSON members of a segment (id, frames, us, unc_us, origin, additive) into out;
// returns what snprintf returns (the text is cut when it is not below size).
int format_latency_segment(const LatencySegment& segment, char* out, size_t size);

// Writes one observation record (time in seconds, rate, the observed receive margin and one-way
// network frames; not-a-number prints as null) into out; false, with out empty, when it does not fit.
bool format_latency_observation(char* out, size_t size, double t_s, uint32_t rate, double margin_frames,
                                double net_frames);

}  // namespace kel::driver
