/*
 * Reads driver logs in two ways: event lines from each log go to the timeline, while statistics
 * come from the last session of the log with the highest monotonic time. Each log is first
 * searched for a line carrying both a monotonic and a Unix time, and the difference between them
 * then places events that have only a Unix time. The log choice needs a full pass over the entries
 * before the pass that reports, since any later entry may hold a higher time.
 */
#include "cli/inspect/driver_log_evidence.h"

#include <array>
#include <string>

#include "cli/bundle/driver_bundle_sources.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/report_numbers.h"
#include "observation/driver_log_stats.h"

namespace kel::cli {
namespace {

using kel::driver::measure::find_key_u64;

constexpr size_t kTailBytes = 32768;
constexpr size_t kEventsPerLog = 64;
// Event times above this are Unix times in nanoseconds, below it monotonic times.
constexpr uint64_t kUnixTimeFloorNs = 1000000000000000000ull;
constexpr std::string_view kSessionBanner = "=== KelvaneAudio driver log started ===";
constexpr std::string_view kEventMarkers[] = {"[Event]", "[FlightIncident]", "StartIO",           "StopIO",
                                              "[TxDrops]", "пропуски CoreAudio", "driver log started"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line's event time: after "[Event] t=", else after its first " t=" on an "[Event]" line.
bool event_time(std::string_view line, uint64_t* t) {
  if (find_key_u64(line, "[Event] t=", t)) return true;
  return contains(line, "[Event]") && find_key_u64(line, " t=", t);
}

// Calls f on every line (the pieces between line feeds) until it returns false.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  // The bound includes the end of the text, so "a\n" gives "a" and then an empty line, and an
  // empty text gives one empty line.
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!f(line) || end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool is_event_line(std::string_view line) {
  for (std::string_view marker : kEventMarkers) {
    if (contains(line, marker)) return true;
  }
  return false;
}

// Splits a bracketed prefix from the message: "[12:00 mono=5] StartIO" gives timestamp "12:00",
// host time 5 and summary "StartIO". A line with nothing after the prefix keeps its whole text as
// summary.
TimelineEvent log_event(std::string_view line, bool have_anchor, uint64_t anchor_offset) {
  TimelineEvent event;
  event.source = "driver_log";
  const size_t close = line.find(']');
  if (!line.empty() && line[0] == '[' && close != std::string_view::npos) {
    const std::string_view tag = line.substr(1, close - 1);
    const size_t k = tag.find("mono=");
    if (k != std::string_view::npos) {
      // Stops one byte before "mono=" to leave out the separating blank; a tag that starts with
      // "mono=" gives an empty timestamp.
      event.timestamp = std::string(tag.substr(0, k == 0 ? 0 : k - 1));
      uint64_t mono = 0;
      if (find_key_u64(tag, "mono=", &mono)) event.host_mono_ns = mono;
    } else {
      event.timestamp = std::string(tag);
    }
    event.summary = close + 2 < line.size() ? std::string(line.substr(close + 2)) : std::string(line);
  } else {
    event.summary = std::string(line);
  }
  uint64_t t = 0;
  // The prefix time takes precedence; the event time is used only when the prefix gave none or 0.
  if (event.host_mono_ns == 0 && event_time(line, &t) && t != 0) {
    if (t < kUnixTimeFloorNs) {
      event.host_mono_ns = t;
    } else if (have_anchor) {
      // Undoes the wrapped subtraction in read_event_timeline: if monotonic 5000 was paired with
      // Unix time T, an event at T + 300 lands at 5300. One at T - 6000 comes out negative and
      // stays without a host time.
      const int64_t host = static_cast<int64_t>(t + anchor_offset);
      if (host > 0) event.host_mono_ns = static_cast<uint64_t>(host);
    } else if (event.timestamp.empty()) {
      // Without an anchor a Unix time cannot be put on the monotonic scale, so it is kept as text
      // only.
      event.timestamp = "unix_ns=" + std::to_string(t);
    }
  }
  return event;
}

// The text from the line of the last session banner to the end; the whole text without a banner.
std::string_view last_session(std::string_view contents) {
  const size_t banner = contents.rfind(kSessionBanner);
  if (banner == std::string_view::npos) return contents;
  // Goes back to the start of the banner's line so that the prefix before the banner stays with
  // the session.
  const size_t line_feed = contents.rfind('\n', banner);
  return contents.substr(line_feed == std::string_view::npos ? 0 : line_feed + 1);
}

}  // namespace

uint64_t max_mono_in_tail(std::string_view contents) {
  uint64_t best = 0;
  size_t at = contents.size() > kTailBytes ? contents.size() - kTailBytes : 0;
  while ((at = contents.find("mono=", at)) != std::string_view::npos) {
    const size_t end = contents.find('\n', at);
    uint64_t value = 0;
    // The piece ends at the line feed, so a value is looked for only on the line of its own
    // "mono=".
    if (find_key_u64(contents.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), "mono=",
                     &value) &&
        value > best) {
      best = value;
    }
    at += 5;
  }
  return best;
}

void read_event_timeline(std::string_view contents, std::vector<TimelineEvent>& timeline) {
  // The anchor is sought over the whole log before any event is made, because the line that
  // supplies it may come after events that need it.
  bool have_anchor = false;
  uint64_t anchor_offset = 0;
  for_each_line(contents, [&](std::string_view line) {
    uint64_t mono = 0;
    uint64_t t = 0;
    if (find_key_u64(line, "mono=", &mono) && mono != 0 && event_time(line, &t) && t > kUnixTimeFloorNs) {
      have_anchor = true;
      // This wraps, as a Unix time is normally far larger than a monotonic one; adding it back
      // later wraps again to the right value.
      anchor_offset = mono - t;
      return false;
    }
    return true;
  });

  // The last 64 event lines, kept as a ring of views; events are made only for them.
  std::array<std::string_view, kEventsPerLog> last{};
  size_t count = 0;
  for_each_line(contents, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && is_event_line(line)) last[count++ % kEventsPerLog] = line;
    return true;
  });
  const size_t kept = count < kEventsPerLog ? count : kEventsPerLog;
  // Starts at the oldest line still in the ring: after 70 event lines kept is 64 and i runs from 6
  // to 69, which gives log order.
  for (size_t i = count - kept; i < count; ++i) {
    timeline.push_back(log_event(last[i % kEventsPerLog], have_anchor, anchor_offset));
  }
}

void scan_driver_logs(InspectionContext& c) {
  const std::string* primary = nullptr;
  uint64_t primary_mono = 0;
  for (const auto& [name, contents] : c.entries) {
    if (!is_driver_log_name(name)) continue;
    const uint64_t mono = max_mono_in_tail(contents);
    // The strict comparison keeps the first name on a tie, and leaves primary null when no log has
    // a monotonic time above 0.
    if (mono > primary_mono) {
      primary_mono = mono;
      primary = &name;
    }
  }

  bool seen = false;
  for (const auto& [name, contents] : c.entries) {
    if (!is_driver_log_name(name)) continue;
    read_event_timeline(contents, c.record.timeline);
    seen = true;
    // Events were already taken from this log; only its statistics are skipped. With no primary,
    // the statistics of every driver log are reported.
    if (primary && *primary != name) continue;
    const auto stats = kel::driver::measure::parse_driver_log_stats(last_session(contents));
    const uint64_t skips = stats.coreaudio_skips.value_or(0);
    const uint64_t drops = stats.tx_slice_drops.value_or(0);
    if (skips != 0 || drops != 0) {
      record_finding(c, finding::kDriverLogHostDrops,
                     name + ": coreaudio_skips=" + std::to_string(skips) + ", tx_slice_drops=" + std::to_string(drops));
    } else if (stats.rx_pause_events != 0) {
      record_finding(c, finding::kDriverLogRxPause,
                     name + ": rx_pause_events=" + std::to_string(stats.rx_pause_events) +
                         ", worst_rx_pause_ms=" + fixed_decimal(stats.worst_rx_pause_ms, 2));
    }
  }
  if (!seen) c.record.blind_spots.emplace_back(blind_spot::kDriverLogMissing);
}

}  // namespace kel::cli
