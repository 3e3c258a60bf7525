#pragma once
#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/i_stagebox_transport.h"
#include "driver/stagebox/i_stagebox_transport_diagnostics.h"

namespace kel::driver {

// Fills the transport's part of a telemetry snapshot: packet size, return state and clock correction
// from any transport; playout statistics, rate estimate and echo round trip from its instruments
// (none when diagnostics is null); and the counters, texts and incidents that only the UDP transport keeps.
void fill_transport_telemetry(const IStageboxTransport& transport, const IStageboxTransportDiagnostics* diagnostics,
                              TelemetrySnapshot& snapshot);

// The telemetry text of a latency-mode code: "low" when its low byte is 1, else "reserve".
const char* telemetry_latency_mode_text(uint16_t code);

}  // namespace kel::driver
