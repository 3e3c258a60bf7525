/*
 * Builds and reads the announce and ping datagrams of discovery, whose fields sit at fixed
 * offsets. Both parsers and the reply step first call classify_beacon_datagram, which checks
 * pointer, minimum length and magic before any field is touched. Byte order is mixed: the magic
 * and the ping time are little-endian, the announce's numbers big-endian. A ping is answered in
 * its own buffer, so the sender's time travels back unchanged.
 */
#include "common/discovery/beacon_datagram.h"

#include <cstdio>
#include <cstring>

namespace kel {
namespace {

// In an announce, kind is byte 4, a bytes 5-6, b bytes 7-8 and instance bytes 9-12. A ping uses
// the same span for its type and an eight-byte time, so these offsets hold only once the magic is
// known.
constexpr size_t kKindOffset = 4;
constexpr size_t kAOffset = 5;
constexpr size_t kBOffset = 7;
constexpr size_t kInstanceOffset = 9;
constexpr size_t kPingTypeOffset = 4;
constexpr size_t kPingTimeOffset = 5;
// These follow one another: ext_a in bytes 77-78, ext_b in 79-80 and the node id in 81-88.
constexpr size_t kExtAOffset = 77;
constexpr size_t kExtBOffset = 79;
constexpr size_t kNodeIdOffset = 81;
constexpr size_t kNodeIdBytes = 8;

// Assembling single bytes works at unaligned offsets and on any host byte order: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts so that a high top byte does not shift into the
// sign of an int.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get_be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Zeroes the name field and writes the wire form of name into it.
void put_name(uint8_t* data, std::string_view name) {
  // Clearing the whole field ends a shorter name with zeros and removes the tail of a longer one
  // when a received ping is reused for the reply.
  std::memset(data + kBeaconNameOffset, 0, kBeaconNameField);
  const std::string_view wire = beacon_wire_name(name);
  std::memcpy(data + kBeaconNameOffset, wire.data(), wire.size());
}

}  // namespace

uint8_t ipv4_first_octet(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  return bytes[0];
}

std::string ipv4_text(uint32_t address) {
  uint8_t o[4];
  std::memcpy(o, &address, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return text;
}

// Cuts to the sending limit first, then at the first NUL, where a reader would stop anyway. The
// result is a view into the caller's bytes and must not outlive them.
std::string_view beacon_wire_name(std::string_view name) {
  name = name.substr(0, kBeaconNameMaxSent);
  const size_t zero = name.find('\0');
  return zero == std::string_view::npos ? name : name.substr(0, zero);
}

// field must have kBeaconNameField readable bytes. A name that fills it needs no terminator, since
// the search stops at the field's end.
std::string read_beacon_name(const uint8_t* field) {
  const void* zero = std::memchr(field, 0, kBeaconNameField);
  const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - field) : kBeaconNameField;
  return std::string(reinterpret_cast<const char*>(field), length);
}

BeaconDatagram encode_beacon_announce(uint8_t kind, uint16_t a, uint16_t b, uint32_t instance, std::string_view name) {
  // Zero-initialised, so bytes that no field covers go out as zero.
  BeaconDatagram d{};
  put_le32(d.data(), kBeaconAnnounceMagic);
  d[kKindOffset] = kind;
  put_be16(d.data() + kAOffset, a);
  put_be16(d.data() + kBOffset, b);
  put_be32(d.data() + kInstanceOffset, instance);
  put_name(d.data(), name);
  return d;
}

BeaconDatagram encode_beacon_ping(int64_t sent_us, std::string_view name) {
  BeaconDatagram d{};
  put_le32(d.data(), kBeaconPingMagic);
  d[kPingTypeOffset] = kBeaconPingType;
  // Unsigned, so the shifts take the bit pattern of a negative time too. The lowest byte goes
  // first: 300 is sent as 2C 01 and six zeros.
  const uint64_t t = uint64_t(sent_us);
  for (size_t i = 0; i < 8; ++i) d[kPingTimeOffset + i] = uint8_t(t >> (8 * i));
  put_name(d.data(), name);
  return d;
}

BeaconDatagramKind classify_beacon_datagram(const uint8_t* data, size_t length) {
  // A minimum rather than an exact length, so announces with the optional tail are accepted.
  if (data == nullptr || length < kBeaconDatagramSize) return BeaconDatagramKind::kForeign;
  switch (get_le32(data)) {
    case kBeaconAnnounceMagic:
      return BeaconDatagramKind::kAnnounce;
    case kBeaconPingMagic:
      return BeaconDatagramKind::kPing;
    default:
      return BeaconDatagramKind::kForeign;
  }
}

std::optional<BeaconPeer> parse_beacon_announce(const uint8_t* data, size_t length) {
  if (classify_beacon_datagram(data, length) != BeaconDatagramKind::kAnnounce) return std::nullopt;
  BeaconPeer peer;
  peer.name = read_beacon_name(data + kBeaconNameOffset);
  peer.kind = data[kKindOffset];
  peer.a = get_be16(data + kAOffset);
  peer.b = get_be16(data + kBOffset);
  peer.instance = get_be32(data + kInstanceOffset);
  peer.rtt_ms = -1.0;
  // Each optional part has its own length test; a shorter announce is still valid and leaves those
  // fields as constructed.
  if (length >= kBeaconExtensionSize) {
    peer.ext_a = get_be16(data + kExtAOffset);
    peer.ext_b = get_be16(data + kExtBOffset);
  }
  if (length >= kBeaconNodeIdSize) {
    const uint8_t* id = data + kNodeIdOffset;
    // An id of eight zero bytes counts as absent and leaves id_hex as constructed.
    bool all_zero = true;
    for (size_t i = 0; i < kNodeIdBytes; ++i) all_zero = all_zero && id[i] == 0;
    if (!all_zero) {
      static constexpr char kDigits[] = "0123456789abcdef";
      peer.id_hex.resize(2 * kNodeIdBytes);
      for (size_t i = 0; i < kNodeIdBytes; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        peer.id_hex[2 * i] = kDigits[id[i] >> 4];
        peer.id_hex[2 * i + 1] = kDigits[id[i] & 0x0F];
      }
    }
  }
  return peer;
}

// The type byte is passed on unchecked, so replies parse as well and the caller tells them apart
// by ping.type.
std::optional<BeaconPing> parse_beacon_ping(const uint8_t* data, size_t length) {
  if (classify_beacon_datagram(data, length) != BeaconDatagramKind::kPing) return std::nullopt;
  BeaconPing ping;
  ping.type = data[kPingTypeOffset];
  uint64_t t = 0;
  for (size_t i = 0; i < 8; ++i) t |= uint64_t(data[kPingTimeOffset + i]) << (8 * i);
  ping.sent_us = int64_t(t);
  ping.name = read_beacon_name(data + kBeaconNameOffset);
  return ping;
}

// Only the type and the name field change, and nothing does on false. The time in bytes 5-12
// stays, so the original sender can subtract it on its own clock.
bool turn_beacon_ping_into_reply(uint8_t* data, size_t length, std::string_view name) {
  if (classify_beacon_datagram(data, length) != BeaconDatagramKind::kPing) return false;
  data[kPingTypeOffset] = kBeaconReplyType;
  put_name(data, name);
  return true;
}

}  // namespace kel
