#pragma once
// The bundle's build information and clock anchors: the commit of a build stamp, the driver's
// stamp from its telemetry page or its logs, build_info.json, clock_anchors.json and the manifest
// members that carry them.
#include <string>
#include <vector>

#include "cli/bundle/bundle_collection.h"
#include "common/build/build_stamps.h"

namespace kel::cli {

using kel::driver::build_stamp_commit;

// The tool's own release (the build stamp's text before '+') and build stamp.
std::string cli_release();
std::string cli_build_stamp();

// The driver's stamp: the telemetry page's build text, replaced by the last "driver log started
// === build=" line of the driver logs in the source list; empty when neither names one.
std::string settle_driver_build_stamp(const BundleSourceList& sources, const std::string& page_path);

// The box build objects as a compact JSON array; build_match is null when either stamp is empty.
std::string box_build_array(const std::vector<BundleBoxRecord>& boxes, const std::string& driver_stamp);

// The build_info.json text, laid out line by line.
std::string build_info_text(const BundleManifestMeta& meta, const std::string& boxes_json);

// Stores the anchors into the manifest members and, when there is one, writes clock_anchors.json
// into the run's folder and adds it.
void add_clock_anchors(BundleCollection& c);
// Settles the driver stamp, fills boxes and writes and adds build_info.json.
void add_build_info(BundleCollection& c, const std::string& page_path);

}  // namespace kel::cli
