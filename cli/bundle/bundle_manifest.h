#pragma once
// The bundle's manifest: what the collection hands to the archive writer, what the writer records
// per entry, and the manifest text written as the archive's last entry.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kel::cli {

inline constexpr uint64_t kBundleEntryMaxBytes = 4194304;
inline constexpr uint64_t kBundleMaxRawBytes = 25165824;
inline constexpr uint64_t kBundleMaxZipBytes = 15728640;
inline constexpr uint64_t kBundlePinnedLinesMaxBytes = 16384;

// A source that did not reach the archive, and why.
struct SkippedEntry {
  std::string name;
  std::string reason;
  bool operator==(const SkippedEntry&) const = default;
};

// What the collecting steps hand to the writer for the manifest. The JSON members are compact JSON
// texts inserted unchanged (empty: null for clock_anchor, [] for the arrays).
struct BundleManifestMeta {
  std::string release;
  std::string cli_build_stamp;
  std::string driver_build_stamp;
  std::string mixer_build_stamp;
  std::string clock_anchor;
  std::string clock_anchors;
  std::string boxes;
  std::string verdict_summaries;
  std::vector<SkippedEntry> skipped;
};

// One entry written into the archive.
struct BundleEntryRecord {
  std::string name;
  uint64_t raw_bytes = 0;
  uint64_t source_bytes = 0;
  bool truncated = false;
  uint32_t pinned_lines = 0;
};

// The clocks the manifest reads: the wall clock in microseconds since the epoch and the steady
// clock in nanoseconds. Empty members take the system's own.
struct BundleClocks {
  std::function<int64_t()> wall_us;
  std::function<uint64_t()> steady_ns;
};

// Local time of a wall-clock value as "2026-11-26T14:03:07.045+0100".
std::string iso8601_local_us(int64_t wall_us);
// now_iso8601 of the system clock.
std::string now_iso8601();

// The manifest text for one attempt of the writer, laid out line by line.
std::string bundle_manifest_text(const BundleManifestMeta& meta, const std::vector<BundleEntryRecord>& entries,
                                 const std::vector<SkippedEntry>& skipped, uint64_t total_raw_bytes,
                                 const BundleClocks& clocks = {});

}  // namespace kel::cli
