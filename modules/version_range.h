#pragma once
// Version ranges: space-separated comparators that a version must all satisfy.
#include <string>
#include <string_view>
#include <vector>

#include "modules/semver.h"

namespace kel::modules {

enum class RangeOp { Eq = 0, Lt = 1, Le = 2, Gt = 3, Ge = 4 };

struct Comparator {
  RangeOp op = RangeOp::Eq;
  SemVer bound;
};

// Parses a range into its comparators (the list is cleared first); false with a message on the
// first bound it cannot read, or when the range holds no comparator.
bool parse_comparators(std::string_view text, std::vector<Comparator>& out, std::string* error);
// Checks that a range is well formed; false with a message otherwise (error untouched on success).
bool parse_range(std::string_view text, std::string* error);
// True when the range parses and the version satisfies every comparator of it.
bool version_satisfies(const SemVer& version, std::string_view range);

}  // namespace kel::modules
