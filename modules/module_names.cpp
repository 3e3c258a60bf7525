/*
 * Decides whether a string may serve as a module id, as UTF-8 text or as a member path inside a
 * package. The path check is the widest: it tests the length, then UTF-8 through is_valid_utf8,
 * then single bytes, and last the segments between slashes, including names that Windows reserves
 * for devices.
 */
#include "modules/module_names.h"

#include <array>

#include "modules/semver.h"
#include "platform/utf8_sequence.h"

namespace kel::modules {

namespace {

bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

const std::array<std::string_view, 4>& reserved_names() {
  static const std::array<std::string_view, 4> names = {"con", "prn", "aux", "nul"};
  return names;
}

// The part before the first dot decides, without regard to ASCII case: "AUX.tar.gz" gives "aux"
// and is reserved, "com1.txt" too, but "com0" and "com10" are not.
bool is_reserved_segment(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) c = lower(c);
  for (std::string_view name : reserved_names())
    if (stem == name) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool is_valid_module_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  const auto labels = split(id, '.');
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_label_byte(c)) return false;
  }
  return true;
}

bool is_valid_module_id(const std::string& id) { return is_valid_module_id(std::string_view(id)); }

bool is_valid_utf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t full = 0;
    const size_t got = platform::utf8_sequence_prefix(text.data(), text.size(), at, &full);
    // A truncated or malformed sequence ends the scan. Past this test full equals got and is not
    // zero, so the loop advances.
    if (got == 0 || got != full) return false;
    at += full;
  }
  return true;
}

bool is_safe_member_path(std::string_view path) {
  if (path.empty() || path.size() > 255) return false;
  if (!is_valid_utf8(path)) return false;
  for (char ch : path) {
    // Without the cast, non-ASCII bytes would be negative where char is signed and be refused as
    // control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  for (std::string_view segment : split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.back() == ' ' || segment.back() == '.' || segment.front() == ' ') return false;
    if (is_reserved_segment(segment)) return false;
  }
  return true;
}

}  // namespace kel::modules
