#pragma once
#include <string>

#include "panel/flash/release_info.h"

namespace kel::driver::flash {

// Removes from the card's system folders (apks, live, debian-installer, boot, efi) every file that
// the release does not list, comparing paths without regard to ASCII case as FAT does, and then
// the live and debian-installer folders when empty. Follows no folder link; errors are ignored.
void remove_stale_files(const std::string& mount, const ReleaseInfo& release);

}  // namespace kel::driver::flash
