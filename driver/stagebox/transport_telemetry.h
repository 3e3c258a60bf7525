#pragma once
#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/i_stagebox_transport.h"

namespace kel::driver {

// Fills the transport's part of a telemetry snapshot: playout statistics, packet size, return
// state, rate estimate, clock correction and echo round trip from any transport, and the counters,
// texts and incidents that only the UDP transport keeps.
void fill_transport_telemetry(const IStageboxTransport& transport, TelemetrySnapshot& snapshot);

// The telemetry text of a latency-mode code: "low" when its low byte is 1, else "reserve".
const char* telemetry_latency_mode_text(uint16_t code);

}  // namespace kel::driver
