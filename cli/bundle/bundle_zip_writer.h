#pragma once
// The diagnostic bundle's archive writer: the telemetry text first, every source within the entry,
// raw and archive budgets, the manifest last; written under a private name and renamed into place
// only when finished.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cli/bundle/bundle_manifest.h"

namespace kel::cli {

// (entry name, source path) pairs in collection order; a path may name a folder.
using BundleSourceList = std::vector<std::pair<std::string, std::string>>;

// The 180-byte text stored as driver_telemetry.json when no telemetry text was given.
extern const char* const kTelemetryUnavailableText;

// True for the entries the archive cap drops last (build info, panel state, mixer diagnostics,
// clock anchors, the lifecycle log, box passports, measurements and offline card files).
bool is_pinned_entry(const std::string& name);

// True when name is safe inside an archive: no empty, "." or ".." component, no leading "/", no
// backslash and no control byte.
bool is_safe_entry_name(const std::string& name);

// Writes the archive to zip_path; true when a finished archive lies there (also one still over the
// archive budget because nothing could be dropped); false when it could not be written, in which
// case nothing new is left at zip_path, an existing file there is kept and error (when given) says
// which path failed and why. archive_writes, when given, counts the archives written (one per
// attempt).
bool write_bundle_zip(const std::string& telemetry_text, const BundleSourceList& sources, const std::string& zip_path,
                      const BundleManifestMeta& meta, const BundleClocks& clocks = {}, size_t* archive_writes = nullptr,
                      std::string* error = nullptr);

}  // namespace kel::cli
