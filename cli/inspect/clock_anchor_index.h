#pragma once
// The box addresses of a record's clock anchors, kept beside the record so that adding an anchor
// does not compare it with every anchor already there.
#include <cstddef>
#include <string>
#include <unordered_set>

namespace kel::cli {

struct ClockAnchorIndex {
  std::unordered_set<std::string> ips;  // the non-empty ips of the anchors indexed so far
  size_t indexed = 0;                   // how many of the record's anchors are in ips
};

}  // namespace kel::cli
