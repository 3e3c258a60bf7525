#pragma once
// Finding the module package files on a mounted volume or a picked folder: the folder itself and
// its "kelvane-modules" sub-folder, no recursion, no links, no hidden files.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kel::driver::modules {

inline constexpr char kVolumeModulesFolder[] = "kelvane-modules";
inline constexpr size_t kMaxVolumePackages = 64;

struct VolumePackage {
  std::string name;  // the file name; "kelvane-modules/" + file name when the top folder has one of that name
  std::string path;  // the full path of the file
};

// The candidate package files of the mount (files named *.kelmod in any letter case, and other
// regular files laid out as a package archive), sorted by name in byte order, at most 64. Missing,
// unreadable or non-directory folders contribute nothing; a folder whose listing breaks off
// contributes what was listed before.
std::vector<VolumePackage> list_volume_packages(const std::string& mount);

// Appends the candidates among the direct entries of folder to list; the first pass records the
// file names in seen, the second pass prefixes the names that the first pass saw.
void add_volume_packages(std::set<std::string>& seen, std::vector<VolumePackage>& list, const std::string& folder,
                         bool second_pass);

// The cheap first look at a file's first size bytes (at most one ustar block is read): a package
// starts with the gzip magic or with a whole ustar header.
bool has_package_head(const unsigned char* head, size_t size);

// True when the file name ends in ".kelmod", compared without ASCII letter case.
bool has_package_extension(const std::string& file_name);

}  // namespace kel::driver::modules
