/*
 * Lays out the manifest JSON by hand, from the collected members, the entries and skipped sources
 * of one writing attempt, and the clocks. Plain strings pass through json_quote, while members
 * that are already JSON go in unchanged. The time functions supply created_at_iso, from the
 * caller's wall clock when one is given and otherwise from the system's.
 */
#include "cli/bundle/bundle_manifest.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/text/json_escape.h"

namespace kel::cli {
namespace {

using kel::driver::json_quote;

std::string or_default(const std::string& json, const char* fallback) { return json.empty() ? fallback : json; }

}  // namespace

std::string iso8601_local_us(int64_t wall_us) {
  // Integer division cuts toward zero, so negative values are rounded down by hand: -1500000 gives
  // second -2 and leaves 500 ms, where plain division would give second -1 and a negative rest.
  const int64_t seconds = wall_us >= 0 ? wall_us / 1000000 : -((-wall_us + 999999) / 1000000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char date[64];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The zone has its own buffer because the milliseconds go between it and the seconds.
  std::strftime(zone, sizeof zone, "%z", &local);
  // What is left beyond the whole seconds: 7045000 us gives 7045 - 7 * 1000 = 45, printed as
  // ".045".
  int64_t ms = wall_us / 1000 - seconds * 1000;
  if (ms < 0) ms = 0;
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

std::string now_iso8601() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return iso8601_local_us(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string bundle_manifest_text(const BundleManifestMeta& meta, const std::vector<BundleEntryRecord>& entries,
                                 const std::vector<SkippedEntry>& skipped, uint64_t total_raw_bytes,
                                 const BundleClocks& clocks) {
  // The wall and steady clocks are read one right after the other, so both created members name
  // nearly the same moment.
  const std::string created =
      clocks.wall_us ? iso8601_local_us(clocks.wall_us()) : now_iso8601();
  const uint64_t mono = clocks.steady_ns
                            ? clocks.steady_ns()
                            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count());
  std::string out = "{\n";
  // Inserts value as it stands, so strings must be quoted by the caller. It always ends with a
  // comma, which is valid only because the entries and skipped arrays follow.
  auto member = [&out](const char* name, const std::string& value) {
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
    out += ",\n";
  };
  member("schema_version", "2");
  member("created_at_iso", json_quote(created));
  member("created_mono_ns", std::to_string(mono));
  member("release", json_quote(meta.release));
  member("cli_build_stamp", json_quote(meta.cli_build_stamp));
  member("driver_build_stamp", json_quote(meta.driver_build_stamp));
  member("mixer_build_stamp", json_quote(meta.mixer_build_stamp));
  member("entry_max_bytes", std::to_string(kBundleEntryMaxBytes));
  member("bundle_max_raw_bytes", std::to_string(kBundleMaxRawBytes));
  member("bundle_max_zip_bytes", std::to_string(kBundleMaxZipBytes));
  member("total_raw_bytes", std::to_string(total_raw_bytes));
  // An empty text would leave nothing behind the colon and break the JSON, hence the fallbacks
  // here and below.
  member("clock_anchor", or_default(meta.clock_anchor, "null"));
  member("clock_anchors", or_default(meta.clock_anchors, "[]"));
  member("boxes", or_default(meta.boxes, "[]"));
  member("verdict_summaries", or_default(meta.verdict_summaries, "[]"));
  out += "  \"entries\": [\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const BundleEntryRecord& e = entries[i];
    out += "    {\"name\": " + json_quote(e.name) + ", \"raw_bytes\": " + std::to_string(e.raw_bytes) +
           ", \"source_bytes\": " + std::to_string(e.source_bytes) +
           ", \"truncated\": " + (e.truncated ? "true" : "false") +
           ", \"pinned_lines\": " + std::to_string(e.pinned_lines) + "}";
    // JSON allows no comma after the last element; an empty list skips the loop and still closes
    // as a valid array.
    out += i + 1 < entries.size() ? ",\n" : "\n";
  }
  out += "  ],\n";
  out += "  \"skipped\": [\n";
  // Only the skipped argument is listed. meta.skipped is not read here, so its records appear only
  // if the caller has put them into the argument.
  for (size_t i = 0; i < skipped.size(); ++i) {
    out += "    {\"name\": " + json_quote(skipped[i].name) + ", \"reason\": " + json_quote(skipped[i].reason) + "}";
    out += i + 1 < skipped.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace kel::cli
