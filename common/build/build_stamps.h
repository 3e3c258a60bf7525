#pragma once
// The parts of a build stamp, and the comparison of a box's build stamp with it. Stamps read
// "version+YYYY.MM.DD-commit"; versions "major.minor.patch" with an optional "-word.N" suffix.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::driver {

// The commit part of a build stamp: the text after its last "-" when it is all hexadecimal digits
// or exactly "nogit", else empty.
std::string build_stamp_commit(std::string_view stamp);

// Results of compare_build_stamps.
enum BuildStampCompare : int {
  kBuildMatch = 0,         // the box runs the panel's build (or the panel has no stamp to compare)
  kBuildBoxOlder = 1,
  kBuildBoxNewer = 2,
  kBuildMismatch = 3,      // same version, other build or an unreadable build date
  kBuildBoxNotRelease = 4, // the box stamp or a version cannot be read
  kBuildUnknown = 5,       // the panel version is empty
};

// Compares a box's build stamp with the panel's version and stamp; one of the codes above.
int compare_build_stamps(std::string_view panel_version, std::string_view box_stamp, std::string_view panel_stamp);

// The four numbers of "major.minor.patch[-word.N]" (the fourth 4294967295 without a suffix);
// empty when the text is not such a version.
std::vector<uint32_t> parse_dotted_version(std::string_view text);

}  // namespace kel::driver
