#pragma once
// The writer's side of the sequence protocol on a mapped telemetry page. Every change of the
// sequence is an atomic read-modify-write, so a writer in another process sees the same counter;
// a page has one writer at a time, which the caller guarantees.
#include <cstdint>

#include "common/telemetry/telemetry_page.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

// Zeroes a page whose magic or size field is wrong and writes the magic, version 2 and size 8704
// (sequence 0); a page with the right magic and size keeps its content. True when it stamped.
bool stamp_telemetry_page(TelemetryPage* page);

// Opens a copy: turns an odd sequence (a writer stopped mid-copy) even, rewrites the magic,
// version 2 and size 8704, then makes the sequence odd. Returns the odd sequence.
uint32_t begin_telemetry_copy(TelemetryPage* page);

// Closes a copy opened by begin_telemetry_copy: the sequence becomes even. Returns it.
uint32_t end_telemetry_copy(TelemetryPage* page);

// Publishes one snapshot: opens a copy, copies the 8576 bytes to offset 128, closes the copy.
// Returns the new (even) sequence.
uint32_t publish_telemetry_snapshot(TelemetryPage* page, const TelemetrySnapshot& snapshot);

}  // namespace kel::driver
