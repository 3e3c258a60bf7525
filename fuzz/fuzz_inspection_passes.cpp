// links: kel_cli_inspect
// The inspector's evidence passes on arbitrary entry contents: the input is cut at 0xFF bytes into
// the contents of the entries the passes read, in a fixed order of names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/inspection_report.h"

namespace {

constexpr const char* kNames[] = {
    "bundle_manifest.json", "clock_anchors.json",       "build_info.json",     "panel_state.json",
    "driver_telemetry.json", "KelvaneAudio.log",        "driver_lifecycle.log", "kelvane_driver.log",
    "stagebox_diag_10_0_0_7.json", "stagebox/10.0.0.7/2025-01-01/stagebox.log",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  kel::cli::BundleEntryMap entries;
  for (const char* name : kNames) {
    const size_t cut = rest.find('\xff');
    entries[name] = std::string(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  kel::cli::BundleInspection r;
  r.archive_opened = true;
  kel::cli::inspect_entries(entries, r);
  if (r.timeline.size() > 64 || r.primary_suspect.empty()) std::abort();
  if (!nlohmann::json::accept(kel::cli::inspection_to_json(r))) std::abort();
  (void)kel::cli::inspection_to_text(r);
  return 0;
}
