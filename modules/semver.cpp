/*
 * Parses, orders and prints module versions. parse_semver cuts the text at the first dash, checks
 * the prerelease identifiers and then reads the three core numbers; compare walks the same parts
 * from most to least significant. Both rely on split and parse_numeric_component, which are also
 * open to other code.
 */
#include "modules/semver.h"

#include <algorithm>
#include <cstring>

namespace kel::modules {

// The pieces are views into text, so the caller has to keep that storage alive while using them.
// Empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool parse_numeric_component(std::string_view text, uint32_t* value) {
  // Ten digits reach at most 9999999999, which the 64-bit v holds without overflow; 4294967296 is
  // then refused by the range check below.
  if (text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  if (value) *value = uint32_t(v);
  return true;
}

namespace {

bool is_identifier_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers rank by value and below text, so 2 comes before 10 and 10 before "rc". Text is compared
// bytewise, and a prefix ranks lower: "rc" before "rc1".
int compare_identifiers(std::string_view a, std::string_view b) {
  uint32_t na = 0;
  uint32_t nb = 0;
  const bool a_num = parse_numeric_component(a, &na);
  const bool b_num = parse_numeric_component(b, &nb);
  if (a_num && b_num) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (a_num) return -1;
  if (b_num) return 1;
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
  if (text.find('+') != std::string_view::npos) return false;
  std::string_view core = text;
  std::string_view pre;
  // Only the first dash separates, as identifiers may contain dashes too: "1.0.0-rc-1" has the
  // core "1.0.0" and the prerelease "rc-1".
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    core = text.substr(0, dash);
    if (pre.empty()) return false;
    for (std::string_view id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_byte)) return false;
      // Refuses "01" but lets "0" and "0a" pass, so a number has a single spelling.
      if (id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    }
  }
  const auto pieces = split(core, '.');
  if (pieces.size() != 3) return false;
  SemVer v;
  if (!parse_numeric_component(pieces[0], &v.major) || !parse_numeric_component(pieces[1], &v.minor) ||
      !parse_numeric_component(pieces[2], &v.patch))
    return false;
  v.prerelease = std::string(pre);
  out = std::move(v);
  return true;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease == b.prerelease) return 0;
  // A release ranks above its own prereleases: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  const auto ia = split(a.prerelease, '.');
  const auto ib = split(b.prerelease, '.');
  const size_t n = std::min(ia.size(), ib.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = compare_identifiers(ia[i], ib[i]);
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "rc.1" ranks above "rc".
  if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
  return 0;
}

std::string to_string(const SemVer& version) {
  std::string s = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                  std::to_string(version.patch);
  if (!version.prerelease.empty()) s += "-" + version.prerelease;
  return s;
}

}  // namespace kel::modules
