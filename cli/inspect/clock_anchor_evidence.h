#pragma once
// The boxes' clock anchors: reading one from its record, keeping one per box address with the
// first as the primary, and finding the offset that places an entry's box times on the host clock.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/clock_anchor_index.h"

namespace kel::cli {

// The text with every byte that is not an ASCII letter or digit replaced by "_".
std::string box_key(std::string_view text);

// Fills anchor from a clock-anchor object; false (anchor untouched) when value is not an object or
// lacks a box receive time or a host send time.
bool parse_clock_anchor(const nlohmann::json& value, BundleClockAnchor* anchor);

// Adds the anchor of value to the record unless it is unusable or its non-empty ip is already
// there; the first anchor added becomes the primary one. index is brought up to date with the
// record's anchors first, so it may start empty or follow anchors added without it.
void add_clock_anchor(BundleInspection& record, const nlohmann::json& value, ClockAnchorIndex& index);
// The same with an index made for this one call.
void add_clock_anchor(BundleInspection& record, const nlohmann::json& value);

// The clock offset for the box an entry name belongs to: the first anchor whose ip, sanitised ip or
// node id stands in the name between bytes that are not letters or digits; else the primary
// offset when the record holds exactly one anchor; else nothing.
std::optional<int64_t> match_box_entry(std::string_view entry_name, const BundleInspection& record);

}  // namespace kel::cli
