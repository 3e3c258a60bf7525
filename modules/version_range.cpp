/*
 * Turns a space-separated range into comparators and tests a version against them. Validation and
 * matching share parse_comparators, so a range that parse_range accepts is read the same way by
 * version_satisfies, which parses the text anew on each call.
 */
#include "modules/version_range.h"

#include "modules/store_failure.h"

namespace kel::modules {

namespace {

// A bound may leave out trailing numbers, which count as zero: "1.2" becomes 1.2.0. Text holding
// '-' or '+' goes to parse_semver as a whole instead.
bool parse_bound(std::string_view text, SemVer* out) {
  if (text.find('-') != std::string_view::npos || text.find('+') != std::string_view::npos)
    return parse_semver(text, *out);
  const auto pieces = split(text, '.');
  if (pieces.size() > 3) return false;
  uint32_t parts[3] = {0, 0, 0};
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!parse_numeric_component(pieces[i], &parts[i])) return false;
  *out = SemVer{parts[0], parts[1], parts[2], {}};
  return true;
}

}  // namespace

bool parse_comparators(std::string_view text, std::vector<Comparator>& out, std::string* error) {
  out.clear();
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(at, end - at);
    Comparator c;
    // Two-character operators are tried first, or ">=1.2" would match ">" and leave "=1.2" as the
    // bound. A token without an operator keeps Eq, so "1.2" asks for equality with 1.2.0.
    if (token.starts_with(">=")) {
      c.op = RangeOp::Ge;
      token.remove_prefix(2);
    } else if (token.starts_with("<=")) {
      c.op = RangeOp::Le;
      token.remove_prefix(2);
    } else if (token.starts_with(">")) {
      c.op = RangeOp::Gt;
      token.remove_prefix(1);
    } else if (token.starts_with("<")) {
      c.op = RangeOp::Lt;
      token.remove_prefix(1);
    } else if (token.starts_with("=")) {
      c.op = RangeOp::Eq;
      token.remove_prefix(1);
    }
    // On failure out keeps the comparators read before the bad token.
    if (!parse_bound(token, &c.bound))
      return store_failure(error, "диапазон версий: не понимаю «" + std::string(token) + "»");
    out.push_back(std::move(c));
    at = end;
  }
  if (out.empty()) return store_failure(error, "диапазон версий пуст");
  return true;
}

bool parse_range(std::string_view text, std::string* error) {
  std::vector<Comparator> comparators;
  return parse_comparators(text, comparators, error);
}

bool version_satisfies(const SemVer& version, std::string_view range) {
  std::vector<Comparator> comparators;
  // A range that cannot be read is satisfied by no version.
  if (!parse_comparators(range, comparators, nullptr)) return false;
  for (const Comparator& c : comparators) {
    const int r = compare(version, c.bound);
    bool holds = false;
    switch (c.op) {
      case RangeOp::Eq: holds = r == 0; break;
      case RangeOp::Lt: holds = r < 0; break;
      case RangeOp::Le: holds = r <= 0; break;
      case RangeOp::Gt: holds = r > 0; break;
      case RangeOp::Ge: holds = r >= 0; break;
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace kel::modules
