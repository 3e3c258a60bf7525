#pragma once
// The driver telemetry snapshot document: a self-describing JSON record of what the plug-in last
// published in its telemetry page, with its incidents, the host OS audit and the legacy IPC reply.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "common/audio/flight_sample.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

// "null" for infinities and not-a-number, else the default stream form of a double in the classic
// locale (six significant digits: 2.5, 1.23457e+06).
std::string format_json_number(double value);

// Local time as "2026-03-01T14:05:09.042+0300"; empty for 0 or less.
std::string iso_local_time_ms(int64_t epoch_ms);

// Writes the first min(count, 8) samples as a one-line JSON array.
void write_incident_samples_json(std::ostream& out, const FlightSample* samples, uint16_t count);

// What the document takes besides the page: the capture clocks and the host audit's JSON line for
// a box address. Empty members take the system's own.
struct TelemetryDocumentInputs {
  std::function<uint64_t()> steady_ns;
  std::function<int64_t()> wall_ms;
  std::function<std::string(const std::string& box_ip)> host_audit_json;
};

// The document for a snapshot (null: the no-session form) with the page's sequence word. The
// legacy text is inserted as JSON when it is strict JSON, else as a JSON string; null when empty.
std::string write_driver_telemetry_json(const TelemetrySnapshot* snapshot, uint64_t sequence,
                                        const std::string& legacy_ipc, const std::string& page_path,
                                        const TelemetryDocumentInputs& inputs = {});

// The document for what the panel's copy of the page gave: the snapshot's document with its
// sequence word; with no snapshot (null: the page could not be read), the legacy text itself when
// it is strict JSON, else the no-session form (carrying the legacy text).
std::string driver_telemetry_document(const TelemetrySnapshot* snapshot, uint64_t sequence,
                                      const std::string& legacy_ipc, const std::string& page_path,
                                      const TelemetryDocumentInputs& inputs = {});

// Reads the page at page_path and writes its document (see driver_telemetry_document); when the page cannot be read, the legacy
// text itself when it is strict JSON, else the no-session form (carrying the legacy text).
std::string driver_telemetry_snapshot_json(const std::string& legacy_ipc, const std::string& page_path,
                                           const TelemetryDocumentInputs& inputs = {});

}  // namespace kel::driver
