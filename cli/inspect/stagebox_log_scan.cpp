/*
 * Picks the lines of a box log that contain a marker and appends them to the timeline. The text is
 * searched from its end so that a long log costs no more than needed to gather the allowed number
 * of lines. The chosen lines are held as views and turned into events, which own their text, only
 * after the search.
 */
#include "cli/inspect/stagebox_log_scan.h"

#include <deque>
#include <string>

#include "cli/inspect/box_host_time.h"
#include "observation/driver_log_stats.h"

namespace kel::cli {
namespace {

constexpr size_t kMaxEventsPerText = 64;
constexpr size_t kMaxSummaryBytes = 180;

// Compared case-sensitively anywhere in the line, which is why both spellings of xrun are listed;
// "error" in lower case does not match.
constexpr std::string_view kMarkers[] = {"[Event]", "[FlightIncident]", "XRUN",     "xrun",       "ERROR",
                                         "WARN",    "OSC",              "[Tuning]", "disconnect", "Link is"};

bool of_interest(std::string_view line) {
  for (std::string_view marker : kMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The bracket text before the separator that precedes "mono=", when the line begins with one.
std::string prefix_timestamp(std::string_view line) {
  if (!line.starts_with('[')) return {};
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return {};
  const std::string_view tag = line.substr(1, close - 1);
  const size_t mono = tag.find("mono=");
  // For "[12:00:01 mono=5]" mono is 9 and the result is "12:00:01", without the separator.
  // "[mono=5]" has nothing before the key, and this check also keeps mono - 1 from wrapping.
  if (mono == std::string_view::npos || mono < 2) return {};
  return std::string(tag.substr(0, mono - 1));
}

TimelineEvent line_event(std::string_view line, std::optional<int64_t> offset) {
  TimelineEvent event;
  event.timestamp = prefix_timestamp(line);
  uint64_t box_time = 0;
  if (kel::driver::measure::find_key_u64(line, "mono=", &box_time)) {
    // The host time is set only for lines with a "mono=" value. A line with no bracket time then
    // gets a text such as "box_mono=5" instead.
    event.host_mono_ns = box_event_host_time(box_time, offset);
    if (event.timestamp.empty()) event.timestamp = "box_mono=" + std::to_string(box_time);
  }
  event.source = "stagebox";
  if (line.size() <= kMaxSummaryBytes) {
    event.summary = std::string(line);
  } else {
    // A cut summary holds 180 bytes of the line plus three dots, 183 in all.
    event.summary.reserve(kMaxSummaryBytes + 3);
    event.summary.append(line.substr(0, kMaxSummaryBytes)).append("...");
  }
  return event;
}

}  // namespace

void scan_stagebox_log(std::string_view text, std::optional<int64_t> offset, std::vector<TimelineEvent>& timeline) {
  // Only the last lines of interest count: find them from the end, then make them in line order.
  std::deque<std::string_view> lines;
  size_t end = text.size();
  // end is the position just past the current line. Stopping at 0 keeps end - 1 from wrapping when
  // the text is empty or begins with a newline.
  while (end > 0 && lines.size() < kMaxEventsPerText) {
    const size_t nl = text.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A final newline yields an empty last line, which is dropped here and does not use up the
    // limit. Adding at the front restores line order.
    if (!line.empty() && of_interest(line)) lines.push_front(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  for (std::string_view line : lines) timeline.push_back(line_event(line, offset));
}

}  // namespace kel::cli
