/*
 * Builds node status records for sending and reads received ones of varying version and length.
 * Both directions start from node_status_defaults, so fields that are not supplied have known
 * values. The builder fills the record from the content and raises the version when there is a
 * uid; the parser copies what arrived, then clears the groups of fields that the version or length
 * does not cover and bounds the texts and client count.
 */
#include "common/wire/node_status_datagram.h"

#include <algorithm>
#include <cstring>

namespace kel::driver {
namespace {

// Copies at most max bytes of text (up to its first NUL) into a zeroed field of max + 1 bytes.
void copy_text(char* field, size_t max, std::string_view text) {
  // Without a NUL, find gives npos, the largest size_t, so min ignores it.
  const size_t nul = text.find('\0');
  const size_t n = std::min({text.size(), nul, max});
  if (n != 0) std::memcpy(field, text.data(), n);
}

}  // namespace

NodeStatusDatagram node_status_defaults() {
  NodeStatusDatagram r{};
  r.magic = kNodeStatusMagic;
  r.version = kNodeStatusVersionNoUid;
  r.fixed_325 = 1;
  r.fixed_326 = 1500;
  r.field_416 = 0xFFFF;
  r.byte_469 = 1;
  r.byte_529 = 1;
  return r;
}

// A uid of all 0x00 or all 0xFF bytes counts as not set; one differing byte is enough to rule out
// either pattern.
bool node_uid_is_set(const uint8_t uid[16]) {
  bool all_zero = true;
  bool all_ff = true;
  for (size_t i = 0; i < 16; ++i) {
    all_zero = all_zero && uid[i] == 0x00;
    all_ff = all_ff && uid[i] == 0xFF;
  }
  return !all_zero && !all_ff;
}

NodeStatusDatagram build_node_status(const NodeStatusContent& c) {
  NodeStatusDatagram r = node_status_defaults();
  r.flags = uint8_t((c.goodbye ? kNodeStatusFlagGoodbye : 0) |
                    (c.host_input_read ? kNodeStatusFlagInputRead : 0));
  r.rx_target_ms = uint16_t(c.rx_target_ms);
  copy_text(r.node_name, sizeof r.node_name - 1, c.node_name);

  // The count is capped to the record's entries and is 0 for a null list, so the loop never reads
  // through null.
  const size_t clients =
      c.clients == nullptr ? 0 : std::min(c.client_count, kNodeStatusMaxClients);
  r.client_count = uint8_t(clients);
  for (size_t k = 0; k < clients; ++k) {
    copy_text(r.clients[k].name, sizeof r.clients[k].name - 1, c.clients[k].name);
    r.clients[k].pid = c.clients[k].pid;
  }

  if (c.hot_channels != nullptr) {
    for (size_t i = 0; i < 256; ++i) {
      // Only the value 1 marks a channel, and the lowest bit comes first: channel 10 sets bit 2 of
      // byte 1.
      if (c.hot_channels[i] == 1) r.hot_bitmap[i / 8] |= uint8_t(1u << (i % 8));
    }
  }
  r.channel_count = c.channel_count;
  r.channel_count_again = c.channel_count;
  r.window_first = c.window_first;
  r.window_last = c.window_last;
  r.receive_port = c.receive_port;
  r.verifier_active = c.verifier_active ? 1 : 0;
  r.verifier_locked = c.verifier_locked ? 1 : 0;
  r.verifier_channel = c.verifier_channel;
  r.verifier_compared = c.verifier_compared;
  r.verifier_mismatched = c.verifier_mismatched;
  r.verifier_relocks = uint32_t(c.verifier_relocks);
  // Keeps the low 32 bits, so -1 is sent as 0xFFFFFFFF.
  r.verifier_last_realignment = uint32_t(uint64_t(c.verifier_last_realignment));
  r.verifier_total_realignment = c.verifier_total_realignment;
  r.server_tag = c.server_tag;
  copy_text(r.build, sizeof r.build - 1, c.build);

  // Version, uid, source and marker change together; without a set uid the record keeps its
  // default version and the uid fields stay zero.
  if (node_uid_is_set(c.node_uid.data())) {
    r.version = kNodeStatusVersionWithUid;
    std::memcpy(r.node_uid, c.node_uid.data(), sizeof r.node_uid);
    r.uid_source = c.uid_source;
    r.uid_marker = 2;
  }
  return r;
}

std::array<uint8_t, kNodeStatusSize> node_status_bytes(const NodeStatusDatagram& record) {
  std::array<uint8_t, kNodeStatusSize> bytes;
  std::memcpy(bytes.data(), &record, kNodeStatusSize);
  return bytes;
}

NodeStatusReading parse_node_status(const uint8_t* data, size_t length) {
  NodeStatusReading out;
  out.record = node_status_defaults();
  if (data == nullptr || length < kNodeStatusMinLength) {
    out.status = NodeStatusParseStatus::TooShort;
    return out;
  }
  // A short datagram leaves the defaults in the bytes it does not reach, and bytes beyond the
  // record are ignored.
  std::memcpy(&out.record, data, std::min(length, kNodeStatusSize));
  if (out.record.magic != kNodeStatusMagic) {
    // The foreign bytes are already copied, so the defaults are restored before returning.
    out.record = node_status_defaults();
    out.status = NodeStatusParseStatus::BadMagic;
    return out;
  }
  out.status = NodeStatusParseStatus::Ok;
  NodeStatusDatagram& r = out.record;
  // Each group needs both a version and a length: a 400-byte record of version 8 has valid
  // verifier and build fields but no valid uid, which needs 416 bytes.
  out.verifier_valid = r.version >= 3 && length >= 400;
  if (!out.verifier_valid) {
    // Clears everything from verifier_active up to, but not including, server_tag. This relies on
    // the field order: a field placed between them would be cleared too.
    std::memset(reinterpret_cast<uint8_t*>(&r) + offsetof(NodeStatusDatagram, verifier_active), 0,
                offsetof(NodeStatusDatagram, server_tag) -
                    offsetof(NodeStatusDatagram, verifier_active));
  }
  out.build_valid = r.version >= 7 && length >= 400;
  if (!out.build_valid) std::memset(r.build, 0, sizeof r.build);
  out.uid_valid = r.version >= 8 && length >= 416;
  if (!out.uid_valid) {
    std::memset(r.node_uid, 0, sizeof r.node_uid);
    r.uid_source = 0;
    r.uid_marker = 0;
  }
  // Texts from a peer are made safe to read as C strings; the count never exceeds the entries.
  r.node_name[sizeof r.node_name - 1] = 0;
  for (auto& client : r.clients) client.name[sizeof client.name - 1] = 0;
  r.build[sizeof r.build - 1] = 0;
  // The peer's count could exceed the array, so it is capped for callers that loop over clients.
  r.client_count = uint8_t(std::min<size_t>(r.client_count, kNodeStatusMaxClients));
  return out;
}

}  // namespace kel::driver
