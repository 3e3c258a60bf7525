#pragma once
// The panel's own build identity, and the comparison of a box's build stamp with it. Stamps read
// "version+YYYY.MM.DD-commit"; versions "major.minor.patch" with an optional "-word.N" suffix.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kel::driver {

inline constexpr std::string_view kPanelRelease = "0.9.0-beta.14";
inline constexpr std::string_view kPanelBuildStamp = "0.9.0-beta.14+2026.11.26-f2470c0a1";
inline constexpr std::string_view kPanelCommit = "f2470c0a1";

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
