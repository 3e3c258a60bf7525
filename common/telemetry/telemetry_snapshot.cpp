/*
 * Supplies a snapshot's starting values and bounds the texts, counts and slot index of one copied
 * from outside.
 */
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {
namespace {

template <size_t N>
void end_text(char (&field)[N]) {
  field[N - 1] = '\0';
}

}  // namespace

TelemetrySnapshot TelemetrySnapshot::blank() {
  TelemetrySnapshot s{};
  s.net_rtt_us = -1.0;
  return s;
}

void TelemetrySnapshot::make_safe() {
  end_text(platform);
  end_text(build_stamp);
  end_text(device_name);
  end_text(stagebox_ip);
  end_text(card_name);
  end_text(latency_mode);
  end_text(log_path);
  if (incidents_stored > kIncidents) incidents_stored = kIncidents;
  // Wraps where the counts are clamped, as this is a ring slot: 16 becomes 0 and 18 becomes 2.
  incident_write %= kIncidents;
  // Covers all 16 records, including those past incidents_stored.
  for (FlightIncident& inc : incidents) {
    if (inc.pre_count > FlightIncident::kSamples) inc.pre_count = FlightIncident::kSamples;
    if (inc.post_count > FlightIncident::kSamples) inc.post_count = FlightIncident::kSamples;
    end_text(inc.stream);
    end_text(inc.summary);
  }
}

}  // namespace kel::driver
