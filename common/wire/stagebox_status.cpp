/*
 * Converts between a box's status datagram and plain values in both directions. Parsing lays the
 * received bytes over a default record, then a rule table decides by version and length which
 * field groups stand and which return to their defaults, leaving one flag per group. The latency,
 * geometry and rate readers work on that parsed status and check its flags before they use a
 * field. Building starts from the common node record and fills in the box's own fields on top.
 */
#include "common/wire/stagebox_status.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cstring>

#include "common/text/utf8_repair.h"

namespace kel::driver {
namespace {

// A field group: valid from a version and a datagram length; bytes [begin, end) go back to their
// defaults when it is not valid.
struct GroupRule {
  StatusGroup group;
  uint32_t version;
  size_t min_length;
  size_t begin;
  size_t end;
};

// From V9 on, both thresholds rise row by row, so a valid group implies that all earlier ones are
// valid. A version 13 datagram of 600 bytes keeps its V12 fields, but bytes 544 to 601 are reset
// because V13 needs 608. Version5 has an empty range and only sets its flag. Build resets byte 374
// alone, which is enough to make the text read as empty.
constexpr GroupRule kGroupRules[] = {
    {StatusGroup::Verifier, 3, 400, 334, 370},
    {StatusGroup::Version5, 5, 0, 0, 0},
    {StatusGroup::Build, 7, 400, 374, 375},
    {StatusGroup::NodeUid, 8, 416, 398, 416},
    {StatusGroup::V9, 9, 424, 416, 424},
    {StatusGroup::V10, 10, 448, 424, 448},
    {StatusGroup::V11, 11, 480, 448, 480},
    {StatusGroup::V12, 12, 544, 480, 544},
    {StatusGroup::V13, 13, 608, 544, 602},
    {StatusGroup::V14, 14, 624, 602, 618},
    {StatusGroup::V15, 15, 640, 618, 634},
    {StatusGroup::V16, 16, 672, 634, 666},
    {StatusGroup::V17, 17, 704, 666, 698},
    {StatusGroup::V18, 18, 712, 698, 712},
    {StatusGroup::V19, 19, 760, 712, 760},
    {StatusGroup::V20, 20, 1016, 760, 1016},
};

uint8_t* bytes_of(NodeStatusDatagram& r) { return reinterpret_cast<uint8_t*>(&r); }
const uint8_t* bytes_of(const NodeStatusDatagram& r) {
  return reinterpret_cast<const uint8_t*>(&r);
}

}  // namespace

// Magic, version, bytes 325 and 326 and the port lie below byte 334, so an accepted datagram
// overwrites them; the values at 416, 469 and 529 come back when V9, V11 or V12 is not valid.
NodeStatusDatagram stagebox_status_defaults() {
  NodeStatusDatagram r{};
  r.magic = kNodeStatusMagic;
  r.version = 14;
  r.fixed_325 = 1;
  r.fixed_326 = 1500;
  r.receive_port = 6131;
  r.field_416 = 0xFFFF;
  r.byte_469 = 1;
  r.byte_529 = 1;
  return r;
}

StageboxStatus parse_stagebox_status(const uint8_t* data, size_t length) {
  StageboxStatus s;
  s.record = stagebox_status_defaults();
  // The array has no initializer of its own, and both early returns below rely on flag 0 being
  // clear to mean "not valid".
  s.flags.fill(0);
  if (data == nullptr || length < kNodeStatusMinLength) return s;
  std::memcpy(&s.record, data, std::min(length, kNodeStatusSize));
  if (s.record.magic != kNodeStatusMagic) return s;

  s.flags[size_t(StatusGroup::Status)] = 1;
  const NodeStatusDatagram defaults = stagebox_status_defaults();
  const uint32_t version = s.record.version;
  for (const GroupRule& rule : kGroupRules) {
    if (version >= rule.version && length >= rule.min_length) {
      s.flags[size_t(rule.group)] = 1;
    } else if (rule.end > rule.begin) {
      std::memcpy(bytes_of(s.record) + rule.begin, bytes_of(defaults) + rule.begin,
                  rule.end - rule.begin);
    }
  }
  if (s.group_valid(StatusGroup::V19)) bytes_of(s.record)[759] = 0;
  if (s.group_valid(StatusGroup::V20)) bytes_of(s.record)[1015] = 0;
  return s;
}

NodeStatusDatagram build_stagebox_status(const StageboxStatusContent& c) {
  NodeStatusContent common;
  common.node_name = c.node_name;
  common.build = c.build;
  common.node_uid = c.node_uid;
  common.uid_source = c.uid_source;
  common.receive_port = c.data_port;
  common.channel_count = c.inputs;
  NodeStatusDatagram r = build_node_status(common);
  // Must follow build_node_status, which sets version 7 or 8 depending on the uid.
  r.version = kStageboxStatusVersion;

  const auto copy_text = [](char* field, size_t max, std::string_view text) {
    // Without a NUL, find gives npos and drops out of the minimum. Clearing max + 1 bytes leaves a
    // terminator even after a full-length text.
    const size_t n = std::min({text.size(), text.find('\0'), max});
    std::memset(field, 0, max + 1);
    if (n != 0) std::memcpy(field, text.data(), n);
  };
  copy_text(r.model, sizeof r.model - 1, c.model);
  r.playout_byte = c.playout_byte;
  r.input_channels = c.inputs;
  r.output_channels = c.outputs;

  const size_t entries =
      c.rates == nullptr ? 0 : std::min(c.rate_count, kStageboxMaxRateEntries);
  r.rate_entry_count = uint8_t(entries);
  r.rate_mask = 0;
  for (size_t k = 0; k < entries; ++k) {
    r.rate_entries[k] = c.rates[k];
    const int i = StageboxGeometry::rate_index(c.rates[k].rate);
    // 44100 and 48000 are entries 0 and 1, giving mask 0x03; a repeated rate sets the same bit
    // again.
    if (i >= 0) r.rate_mask = uint8_t(r.rate_mask | (1u << i));
  }

  // Copied as raw bytes because the value is already in network order.
  std::memcpy(r.owner_address, &c.owner_address, 4);
  r.owner_port = c.owner_port;
  r.owner_state = c.owner_state;
  r.owner_uid = c.owner_uid;
  r.latency_mode = c.low_latency ? 1 : 0;
  copy_text(r.card_name, sizeof r.card_name - 1, c.card_name);
  return r;
}

uint8_t stagebox_latency_mode(const StageboxStatus& status) {
  if (!status.valid() || !status.group_valid(StatusGroup::V18)) return 0;
  return status.record.latency_mode == 1 ? 2 : 1;
}

bool extract_stagebox_geometry(const StageboxStatus& status, StageboxGeometry* out) {
  if (!status.valid()) return false;
  if (!status.group_valid(StatusGroup::V12) && !status.group_valid(StatusGroup::V13)) return false;
  const NodeStatusDatagram& r = status.record;
  StageboxGeometry g;
  g.inputs = r.input_channels;
  g.outputs = r.output_channels;
  g.rate_mask = r.rate_mask;
  // The box's texts become device names and telemetry: whole, valid characters only.
  clean_network_text(r.model, 15, g.model, sizeof g.model);
  clean_network_text(r.card_name, 47, g.card_name, sizeof g.card_name);
  // The count byte comes from the datagram and can be as high as 255, while the record holds six
  // entries.
  const size_t entries = std::min<size_t>(r.rate_entry_count, 6);
  for (size_t k = 0; k < entries; ++k) {
    const StageboxRateEntry e = r.rate_entries[k];
    const int i = StageboxGeometry::rate_index(e.rate);
    if (i < 0) continue;
    // Stored by rate table index, not by entry position: an entry for 96000 lands in slot 3, where
    // counts_for_rate looks it up. A later entry for the same rate replaces the earlier one.
    g.per_rate_inputs[i] = e.inputs;
    g.per_rate_outputs[i] = e.outputs;
  }
  if (g.inputs == 0 && g.outputs == 0) return false;
  *out = g;
  return true;
}

uint32_t stagebox_status_rate(const StageboxStatus& status) {
  if (!status.valid() || !status.group_valid(StatusGroup::V13)) return 0;
  const NodeStatusDatagram& r = status.record;
  // Mask 0x08 gives bit 3, so 96000. A single bit beyond the table, such as 0x40, falls through to
  // the entries, as do an empty mask and one with several bits.
  if (std::has_single_bit(unsigned(r.rate_mask))) {
    const int bit = std::countr_zero(unsigned(r.rate_mask));
    if (size_t(bit) < std::size(StageboxGeometry::kRateTable)) return StageboxGeometry::kRateTable[bit];
  }
  const uint16_t inputs = r.input_channels;
  const uint16_t outputs = r.output_channels;
  if (inputs == 0 && outputs == 0) return 0;
  uint32_t found = 0;
  const size_t entries = std::min<size_t>(r.rate_entry_count, kStageboxMaxRateEntries);
  for (size_t k = 0; k < entries; ++k) {
    const StageboxRateEntry e = r.rate_entries[k];
    const uint32_t rate = e.rate;
    if (StageboxGeometry::rate_index(rate) < 0 || e.inputs != inputs || e.outputs != outputs) continue;
    // With 32/32 announced, entries 48000 at 32/32 and 96000 at 16/16 give 48000; if both carried
    // 32/32 the result would be 0.
    if (found != 0 && found != rate) return 0;  // two rates fit: the status does not tell
    found = rate;
  }
  return found;
}

}  // namespace kel::driver
