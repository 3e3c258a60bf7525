#pragma once
// The documents of the box's HTTP service, built from its live report.
#include <string>

#include "tools/kel-box-emu/box_diag_routes.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_report.h"

namespace kel::boxemu {

// The flat telemetry object of /api/v1/telemetry: identity, card, rate, channels, return-stream
// owner and every counter the host side reads, with "ok": true.
// The scripted counters add to what the box counts itself.
std::string box_telemetry_json(const BoxReport& report, const BoxOptions& options,
                               const ScriptedTelemetryCounters& scripted = {});
// The health object of /api/v1/health: "ok" and the node name.
std::string box_health_json(const BoxReport& report);
// The card passport of /api/v1/card: the card and its "verdict" object.
std::string box_card_json(const BoxReport& report, const BoxOptions& options);

}  // namespace kel::boxemu
