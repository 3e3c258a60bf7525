/*
 * Builds the candidate folders in order of preference and returns the first that holds a page
 * file.
 */
#include "panel/app/page_folder.h"

#include <filesystem>
#include <vector>

namespace kel::driver {

std::string find_page_folder(const std::string& executable_dir, const std::string& resources_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (!executable_dir.empty()) {
    const fs::path base(executable_dir);
    // Normalising works on the text alone: /opt/app/bin with ../ui becomes /opt/app/ui.
    for (const char* relative : {"ui", "../ui", "../../driver/gui", "../driver/gui", "../share/kelvane-driver/ui"})
      candidates.push_back((base / relative).lexically_normal());
  }
  if (!resources_dir.empty()) candidates.push_back((fs::path(resources_dir) / "ui").lexically_normal());
  for (const fs::path& folder : candidates) {
    // With an error code, a folder that is missing or cannot be read counts as not found instead
    // of throwing.
    std::error_code ec;
    if (fs::is_regular_file(folder / "index.html", ec) || fs::is_regular_file(folder / "driver_panel.html", ec))
      return folder.string();
  }
  return {};
}

}  // namespace kel::driver
