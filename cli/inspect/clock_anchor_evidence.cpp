/*
 * Turns clock records into per-box offsets and later picks one of them by entry name. Parsing
 * estimates the offset from the midpoints of the host's and the box's time pairs unless the record
 * states it. Adding an anchor goes through the index, which must describe the same record, and
 * copies the first anchor into the record's primary fields. Matching then reads the anchor list in
 * insertion order, so anchors have to be added before entries are matched.
 */
#include "cli/inspect/clock_anchor_evidence.h"

#include "cli/inspect/json_reading.h"

namespace kel::cli {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when needle occurs in text with no letter or digit right before or right after it.
bool contains_as_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    const bool open_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool open_after = end == text.size() || !is_ascii_alnum(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace

std::string box_key(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    if (!is_ascii_alnum(c)) c = '_';
  }
  return key;
}

bool parse_clock_anchor(const nlohmann::json& value, BundleClockAnchor* anchor) {
  if (!value.is_object()) return false;
  const uint64_t t0 = json_member_u64_or(value, "host_t0_ns", json_member_u64_or(value, "host_t0_mono_ns", 0));
  // A missing end time falls back to its start time, which makes that side's interval zero instead
  // of dropping the anchor.
  const uint64_t t1 = json_member_u64_or(value, "host_t1_ns", json_member_u64_or(value, "host_t1_mono_ns", t0));
  const uint64_t rx = json_member_u64_or(value, "box_rx_mono_ns", json_member_u64_or(value, "box_mono_ns", 0));
  const uint64_t tx = json_member_u64_or(value, "box_tx_mono_ns", rx);
  if (rx == 0 || t0 == 0) return false;

  anchor->ip = json_member_string_or(value, "ip", "");
  anchor->node_id = json_member_string_or(value, "node_id", json_member_string_or(value, "node", ""));
  // With t0=1000, t1=1400, rx=100 and tx=200 the halves are 200 and 50, so the offset is 1200 -
  // 150 = 1050 and the round trip is (400 - 100) / 1000 = 0.3 us.
  const uint64_t half_host = t1 >= t0 ? (t1 - t0) / 2 : 0;
  const uint64_t half_box = tx >= rx ? (tx - rx) / 2 : 0;
  if (json_member(value, "offset_ns")) {
    anchor->offset_ns = json_member_i64_or(value, "offset_ns");
  } else {
    // The unsigned difference wraps when the box clock is ahead of the host's, and the cast turns
    // it into the negative offset.
    anchor->offset_ns = static_cast<int64_t>((t0 + half_host) - (rx + half_box));
  }
  anchor->rtt_us = 0.0;
  if (t1 >= t0) {
    const uint64_t box_hold = tx >= rx ? tx - rx : 0;
    const uint64_t round_trip = t1 - t0;
    anchor->rtt_us = round_trip > box_hold ? static_cast<double>(round_trip - box_hold) / 1000.0 : 0.0;
  }
  return true;
}

void add_clock_anchor(BundleInspection& record, const nlohmann::json& value, ClockAnchorIndex& index) {
  BundleClockAnchor anchor;
  if (!parse_clock_anchor(value, &anchor)) return;
  // An index that counts more anchors than the record holds cannot describe this record, so it is
  // rebuilt from the start.
  if (index.indexed > record.clock_anchors.size()) index = {};
  for (; index.indexed < record.clock_anchors.size(); ++index.indexed) {
    const std::string& ip = record.clock_anchors[index.indexed].ip;
    if (!ip.empty()) index.ips.insert(ip);
  }
  // The insert both tests for a duplicate and registers the ip. Anchors without an ip skip this
  // test and are all kept.
  if (!anchor.ip.empty() && !index.ips.insert(anchor.ip).second) return;
  if (!record.have_clock_anchor) {
    record.have_clock_anchor = true;
    record.clock_offset_ns = anchor.offset_ns;
    record.clock_rtt_us = anchor.rtt_us;
  }
  record.clock_anchors.push_back(std::move(anchor));
  // The new ip is already in the set, so counting it here spares the next call from indexing it
  // again.
  ++index.indexed;
}

void add_clock_anchor(BundleInspection& record, const nlohmann::json& value) {
  ClockAnchorIndex index;
  add_clock_anchor(record, value, index);
}

std::optional<int64_t> match_box_entry(std::string_view entry_name, const BundleInspection& record) {
  for (const BundleClockAnchor& anchor : record.clock_anchors) {
    if (!anchor.ip.empty() &&
        (contains_as_word(entry_name, anchor.ip) || contains_as_word(entry_name, box_key(anchor.ip)))) {
      return anchor.offset_ns;
    }
    // An empty node id matches nothing, because an empty needle is never found.
    if (contains_as_word(entry_name, anchor.node_id)) return anchor.offset_ns;
  }
  // Another box's offset would misplace this entry's events; with one anchor there is no other box.
  if (record.have_clock_anchor && record.clock_anchors.size() == 1) return record.clock_offset_ns;
  return std::nullopt;
}

}  // namespace kel::cli
