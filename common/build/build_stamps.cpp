/*
 * Parses version and build stamp strings and ranks a box build against a panel build. Equal
 * version texts are settled by the stamps, first as whole strings and then by date; differing ones
 * by lists of four numbers. Text that does not parse comes back as an empty optional, vector or
 * string, and the comparison turns a missing date into a mismatch and a missing version into
 * not-a-release.
 */
#include "common/build/build_stamps.h"

#include <optional>

#include "common/text/hex_digit.h"

namespace kel::driver {
namespace {

// The largest uint32_t, above the 999999999 that short_number can return, so a plain release
// outranks its numbered pre-releases.
constexpr uint32_t kReleaseRank = 4294967295u;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 9 decimal digits and nothing else.
std::optional<uint32_t> short_number(std::string_view text) {
  // Nine digits always fit in 32 bits, while ten could overflow the sum below.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
  }
  return value;
}

// The "YYYY.MM.DD" after the first "+" (or from the start), followed by the end or a "-".
std::optional<std::string_view> build_date(std::string_view stamp) {
  const size_t plus = stamp.find('+');
  const std::string_view rest = plus == std::string_view::npos ? stamp : stamp.substr(plus + 1);
  if (rest.size() < 10) return std::nullopt;
  if (rest.size() > 10 && rest[10] != '-') return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (rest[i] != '.') return std::nullopt;
    } else if (!is_digit(rest[i])) {
      return std::nullopt;
    }
  }
  return rest.substr(0, 10);
}

}  // namespace

// Gives exactly four numbers or none: "1.2.3-rc.4" becomes 1, 2, 3, 4 and "1.2.3" becomes 1, 2, 3
// and kReleaseRank.
std::vector<uint32_t> parse_dotted_version(std::string_view text) {
  const size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const std::string_view suffix = dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1);
  std::vector<uint32_t> out;
  size_t start = 0;
  while (true) {
    const size_t dot = core.find('.', start);
    const std::optional<uint32_t> part = short_number(core.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // The size test refuses a fourth part before it is stored; an empty part, as in "1..3",
    // already fails in short_number.
    if (!part || out.size() == 3) return {};
    out.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() != 3) return {};
  if (suffix.empty()) {
    out.push_back(kReleaseRank);
    return out;
  }
  // Only the number after the last dot counts, so a suffix without a dot, such as "dev", makes the
  // whole version unreadable.
  const size_t last_dot = suffix.rfind('.');
  if (last_dot == std::string_view::npos) return {};
  const std::optional<uint32_t> pre = short_number(suffix.substr(last_dot + 1));
  if (!pre) return {};
  out.push_back(*pre);
  return out;
}

std::string build_stamp_commit(std::string_view stamp) {
  // Searches from the end because the version may hold a dash too: "0.1.0-dev+...-nogit" must give
  // "nogit".
  const size_t dash = stamp.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == stamp.size()) return {};
  const std::string_view tail = stamp.substr(dash + 1);
  // Tested before the digit loop, which would reject it for its non-hex letters.
  if (tail == "nogit") return std::string(tail);
  for (const char c : tail)
    if (text::hex_digit_value(c) < 0) return {};
  return std::string(tail);
}

int compare_build_stamps(std::string_view panel_version, std::string_view box_stamp, std::string_view panel_stamp) {
  if (panel_version.empty()) return kBuildUnknown;
  const size_t plus = box_stamp.find('+');
  if (plus == std::string_view::npos || plus == 0) return kBuildBoxNotRelease;
  const std::string_view box_version = box_stamp.substr(0, plus);
  if (box_version == panel_version) {
    if (panel_stamp.empty() || panel_stamp == box_stamp) return kBuildMatch;
    const std::optional<std::string_view> box_date = build_date(box_stamp);
    const std::optional<std::string_view> panel_date = build_date(panel_stamp);
    // Different stamps with one date, or with a date that cannot be read, give no order, so the
    // result says only that they differ.
    if (!box_date || !panel_date || *box_date == *panel_date) return kBuildMismatch;
    // The dates have fixed width with the year first, so comparing them as text orders them in
    // time: month 09 sorts before month 10.
    return *box_date < *panel_date ? kBuildBoxOlder : kBuildBoxNewer;
  }
  const std::vector<uint32_t> panel = parse_dotted_version(panel_version);
  const std::vector<uint32_t> box = parse_dotted_version(box_version);
  if (panel.empty() || box.empty()) return kBuildBoxNotRelease;
  // Both lists hold four numbers once the empty check has passed, so box[i] stays in bounds; the
  // first difference decides, major number first.
  for (size_t i = 0; i < panel.size(); ++i)
    if (box[i] != panel[i]) return box[i] < panel[i] ? kBuildBoxOlder : kBuildBoxNewer;
  return kBuildBoxNewer;
}

}  // namespace kel::driver
