#pragma once
// The correlated timeline's final form: ordered by host time with unknown times last, neighbouring
// duplicates removed, capped at 64 events with room kept for the offline card's events.
#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

inline constexpr size_t kTimelineMaxEvents = 64;
inline constexpr size_t kTimelineOfflinePlaces = 16;

// True when a and b are the same event: same source, host time and summary, and, for events
// without host time, the same timestamp.
bool same_timeline_event(const TimelineEvent& a, const TimelineEvent& b);

// Orders, de-duplicates and caps the record's timeline in place.
void finish_timeline(BundleInspection& record);

}  // namespace kel::cli
