/*
 * Tries the two places where resources may lie relative to the executable and returns the first
 * that is a directory; a failed check counts as absent.
 */
#include "panel/app/resources_folder.h"

#include <filesystem>

namespace kel::driver {

std::string find_resources_folder(const std::string& executable_dir) {
  namespace fs = std::filesystem;
  if (executable_dir.empty()) return {};
  for (const char* relative : {"resources", "../share/kelvane-driver"}) {
    const fs::path folder = (fs::path(executable_dir) / relative).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder.string();
  }
  return {};
}

}  // namespace kel::driver
