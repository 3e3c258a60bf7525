#pragma once
// Semantic versions of modules (no build metadata) and their precedence order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::modules {

// The module SDK version this system implements; package sdk ranges are tested against it.
inline constexpr char kSdkVersion[] = "1.2.0";

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string prerelease;  // empty for a release; dot-separated identifiers otherwise
};

// Cuts text at every separator: n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator);
// Reads a numeric component (1..10 digits, no leading zero, at most 2^32-1); false when it is not one.
bool parse_numeric_component(std::string_view text, uint32_t* value);
// Parses major.minor.patch[-prerelease]; false (out untouched) when the text is not of that form.
bool parse_semver(std::string_view text, SemVer& out);
// -1, 0 or 1 as a ranks below, equal to or above b.
int compare(const SemVer& a, const SemVer& b);
// The version written as major.minor.patch with "-" and the prerelease when there is one.
std::string to_string(const SemVer& version);

}  // namespace kel::modules
