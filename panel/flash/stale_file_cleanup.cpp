/*
 * Clears a card's system folders of files the release does not list. It first gathers the listed
 * paths in lower case, then walks each folder collecting the unlisted files, and deletes only
 * after all the walks are done, so no folder changes under its iterator.
 */
#include "panel/flash/stale_file_cleanup.h"

#include <filesystem>
#include <set>
#include <vector>

#include "crypto/u8_path.h"

namespace kel::driver::flash {
namespace {

namespace fs = std::filesystem;

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 names pass through whole.
std::string fold_case(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void remove_stale_files(const std::string& mount, const ReleaseInfo& release) {
  std::set<std::string> listed;
  for (const auto& entry : release.files) listed.insert(fold_case(entry.first));
  const fs::path root = u8_to_path(mount).lexically_normal();
  std::vector<fs::path> stale;
  for (const char* folder : {"apks", "live", "debian-installer", "boot", "efi"}) {
    std::error_code ec;
    const fs::path dir = root / folder;
    // symlink_status does not follow a link, so a linked system folder is skipped.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      const fs::path rel = it->path().lexically_normal().lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (!listed.count(fold_case(path_to_u8(rel.generic_string())))) stale.push_back(it->path());
    }
  }
  for (const fs::path& p : stale) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  for (const char* folder : {"live", "debian-installer"}) {
    std::error_code ec;
    const fs::path dir = root / folder;
    // The removal is not recursive: a folder that still holds an empty subfolder stays.
    if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
  }
}

}  // namespace kel::driver::flash
