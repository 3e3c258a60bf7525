#pragma once
// The record of one bundle inspection and its companion types: the clock anchors of the boxes,
// the correlated timeline events and the root-cause categories.
#include <cstdint>
#include <string>
#include <vector>

#include "observation/selftest_verdict.h"

namespace kel::cli {

// Root-cause categories: the verdict codes the self-test also writes; the value is what the record's
// category holds.
using SuspectCategory = kel::driver::selftest::VerdictCode;

// One box's clock correlation: host monotonic time minus box monotonic time.
struct BundleClockAnchor {
  std::string ip;
  std::string node_id;
  int64_t offset_ns = 0;
  double rtt_us = 0.0;

  bool operator==(const BundleClockAnchor&) const = default;
};

// One event on the correlated timeline; host_mono_ns 0 means the host time is unknown.
struct TimelineEvent {
  uint64_t host_mono_ns = 0;
  std::string timestamp;
  std::string source;
  std::string summary;

  bool operator==(const TimelineEvent&) const = default;
};

// What one inspection found; every member but category is a key of the reports.
struct BundleInspection {
  bool archive_opened = false;
  bool has_manifest = false;
  uint32_t manifest_schema_version = 0;
  bool build_mismatch = false;
  std::string zip_path;
  std::string release;
  std::string driver_build_stamp;
  std::string mixer_build_stamp;
  SuspectCategory category = SuspectCategory::kClean;
  std::string primary_suspect;
  std::string verdict_summary;
  int64_t clock_offset_ns = 0;
  bool have_clock_anchor = false;
  double clock_rtt_us = 0.0;
  std::vector<BundleClockAnchor> clock_anchors;
  std::vector<std::string> entries;
  std::vector<std::string> findings;
  std::vector<std::string> evidence;
  std::vector<std::string> blind_spots;
  std::vector<TimelineEvent> timeline;
};

}  // namespace kel::cli
