/*
 * Brings a record's timeline to its final form in place. Events are sorted by host time and
 * neighbouring repeats dropped; a list still over the cap is split into events with host time,
 * offline card events and the rest, then rebuilt from a share of each, in the order timed, rest,
 * offline.
 */
#include "cli/inspect/timeline_order.h"

#include <algorithm>
#include <iterator>

namespace kel::cli {

bool same_timeline_event(const TimelineEvent& a, const TimelineEvent& b) {
  return a.source == b.source && a.host_mono_ns == b.host_mono_ns && a.summary == b.summary &&
         (a.host_mono_ns != 0 || a.timestamp == b.timestamp);
}

void finish_timeline(BundleInspection& record) {
  std::vector<TimelineEvent>& timeline = record.timeline;
  // Minus one in unsigned arithmetic puts the unknown time 0 after every known one.
  std::stable_sort(timeline.begin(), timeline.end(), [](const TimelineEvent& a, const TimelineEvent& b) {
    return a.host_mono_ns - 1 < b.host_mono_ns - 1;
  });
  timeline.erase(std::unique(timeline.begin(), timeline.end(), same_timeline_event), timeline.end());
  if (timeline.size() <= kTimelineMaxEvents) return;

  std::vector<TimelineEvent> keyed, offline, other;
  for (TimelineEvent& e : timeline) {
    if (e.host_mono_ns != 0) {
      keyed.push_back(std::move(e));
    } else if (e.source == "offline_flash") {
      offline.push_back(std::move(e));
    } else {
      other.push_back(std::move(e));
    }
  }
  // Offline events take their places first, timed ones fill what remains and the rest get any left
  // over. With 20 offline, 100 timed and 5 other events, n is 16, budget 48, k 48 and m 0.
  const size_t n = std::min(offline.size(), kTimelineOfflinePlaces);
  const size_t budget = kTimelineMaxEvents - n;
  const size_t k = std::min(budget, keyed.size());
  const size_t m = std::min(budget - k, other.size());
  std::vector<TimelineEvent> kept;
  kept.reserve(k + m + n);
  // Taking from the end keeps the latest timed events, since the list is sorted.
  std::move(keyed.end() - static_cast<std::ptrdiff_t>(k), keyed.end(), std::back_inserter(kept));
  std::move(other.end() - static_cast<std::ptrdiff_t>(m), other.end(), std::back_inserter(kept));
  std::move(offline.begin(), offline.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(kept));
  timeline = std::move(kept);
}

}  // namespace kel::cli
