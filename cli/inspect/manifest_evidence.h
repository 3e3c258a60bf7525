#pragma once
// The first evidence passes: the manifest, the clock-anchor file, the build information and the
// panel state; they fill the bundle's identity, collect the clock anchors and report build
// mismatches and boxes heard without a local subnet address.
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// bundle_manifest.json: identity, schema version and the anchors it carries; a blind spot when it
// is missing or not an object.
void scan_manifest(InspectionContext& c);
// clock_anchors.json: every anchor of the array; anything else is passed over.
void scan_clock_anchor_file(InspectionContext& c);
// build_info.json: stamps the manifest left empty and every box whose build does not match.
void scan_build_info(InspectionContext& c);
// panel_state.json: boxes without a local subnet address, and a build mismatch when none is known.
void scan_panel_state(InspectionContext& c);

}  // namespace kel::cli
