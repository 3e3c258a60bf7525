#pragma once
// The mixer server's own diagnostics in the bundle: its fault reasons and its xrun ledger.
#include <string>
#include <vector>

#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// The texts joined with ", "; "ok" for an empty list.
std::string join_or_ok(const std::vector<std::string>& texts);

// Applies the rules for the mixer_diagnostics.json text: the build stamp and a fault finding when
// the server was reachable, and one mixer timeline event per xrun of its ledger.
void apply_mixer_diagnostics(InspectionContext& c, const std::string& text);

}  // namespace kel::cli
