#pragma once
// Brings a mounted stagebox card to the loaded release file by file: only changed files are copied,
// each through a staging folder on the card and checked against the release list before it
// replaces the live file; files the release no longer lists are then removed.
#include <cstdint>
#include <string>
#include <vector>

#include "panel/flash/fat_image.h"
#include "panel/flash/gzip_reader.h"
#include "panel/flash/release_info.h"

namespace kel::driver::flash {

struct UpdateReport {
  std::vector<std::string> written;  // release paths that replaced a live file, in that order
  uint64_t bytes = 0;                // bytes staged and found correct
};

// Updates the card mounted at mount to the image's release, reporting "flash_compare" and
// "write_files" progress; true when the card holds the release afterwards (written and synced),
// false with the reason in error. The report is cleared first.
bool update_mounted_flash(FatImage& image, const ReleaseInfo& release, const std::string& mount,
                          const ProgressFn& progress, UpdateReport& report, std::string* error);

}  // namespace kel::driver::flash
