#pragma once
// The driver log pass: every collected driver log's events on the timeline, and the statistics of
// the last session of the most recent log (CoreAudio skips, send-slice drops, receive pauses).
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// The largest "mono=" value in the last 32 KiB of a log; 0 when there is none.
uint64_t max_mono_in_tail(std::string_view contents);

// Appends the last 64 event lines of a log to timeline, in line order, placed on the host clock
// through their prefix or their event time.
void read_event_timeline(std::string_view contents, std::vector<TimelineEvent>& timeline);

// The driver logs of the bundle: timeline events, findings and signals; a blind spot when the
// bundle holds no readable driver log.
void scan_driver_logs(InspectionContext& c);

}  // namespace kel::cli
