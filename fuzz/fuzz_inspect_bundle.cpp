// links: kel_cli_inspect
// The bundle inspector on arbitrary archive bytes: whatever the archive holds, the inspection ends
// with a verdict, a capped timeline and reports that are whole JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/inspection_report.h"
#include "fuzz/fuzz_card_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kel::fuzz::CardImageFile file(data, size);
  if (!file.ok()) return 0;
  // Caps far below the tool's, so that no input inflates past a megabyte, yet each is reachable
  // from an input of the largest size given (deflate grows a byte up to about a thousand).
  kel::cli::BundleReadLimits limits;
  limits.entry_max_bytes = 262144;
  limits.content_max_bytes = 1048576;
  limits.max_entries = 1024;
  const kel::cli::BundleInspection r = kel::cli::inspect_bundle(file.path(), limits);
  if (r.timeline.size() > 64 || r.primary_suspect.empty()) std::abort();
  if (!nlohmann::json::accept(kel::cli::inspection_to_json(r))) std::abort();
  (void)kel::cli::inspection_to_text(r);
  return 0;
}
