#pragma once
// Which release files an update writes, in which order they land, and which paths no update may
// write. Pure functions of paths and digest texts.
#include <map>
#include <string>
#include <vector>

#include "panel/flash/release_info.h"

namespace kel::driver::flash {

// The release's list of files with their digests, and its signature, on a card.
inline constexpr char kReleaseList[] = ".kel-release/MANIFEST.sha256";
inline constexpr char kReleaseSignature[] = ".kel-release/MANIFEST.sha256.sig";

// The release paths whose digest on the target is missing or differs, followed by the release list
// (and its signature when signed) when anything changed or list_in_place is false; unsorted.
std::vector<std::string> changed_paths(const ReleaseInfo& release, const std::map<std::string, std::string>& target,
                                       bool list_in_place);
// The paths sorted for installation: by rank, then by path in byte order.
std::vector<std::string> install_order(std::vector<std::string> paths);
// The install rank of a path: 1 plain files and packages .. 7 version.json, which lands last.
int install_rank(const std::string& path);
// True when an update must never write this release path (also on a card that folds case).
bool is_forbidden_path(const std::string& path);

}  // namespace kel::driver::flash
