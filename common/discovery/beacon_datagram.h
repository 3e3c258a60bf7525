#pragma once
// The discovery datagrams: the announcement (magic KEL!) and the ping and its reply (magic KELP),
// 77 bytes as sent. The magic is little-endian, the announcement's fields big-endian, the ping's
// timestamp little-endian. Pure functions over bytes; nothing here touches a socket.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/discovery/beacon_peer.h"

namespace kel {

constexpr uint16_t kBeaconPort = 6163;
constexpr size_t kBeaconDatagramSize = 77;
constexpr size_t kBeaconNameOffset = 13;
constexpr size_t kBeaconNameField = 64;     // bytes of the name field
constexpr size_t kBeaconNameMaxSent = 63;   // the last byte of the field is always 0 as sent
constexpr size_t kBeaconExtensionSize = 81; // ext_a and ext_b present from this length on
constexpr size_t kBeaconNodeIdSize = 89;    // the node id present from this length on
constexpr size_t kBeaconReceiveSize = 256;  // longest datagram a beacon reads
constexpr uint32_t kBeaconAnnounceMagic = 0x4B454C21;  // wire bytes 21 4C 45 4B
constexpr uint32_t kBeaconPingMagic = 0x4B454C50;      // wire bytes 50 4C 45 4B
constexpr uint8_t kBeaconPingType = 0;
constexpr uint8_t kBeaconReplyType = 1;

// a.b.c.d as a u32 in network byte order (the first octet is the first byte in memory).
constexpr uint32_t ipv4_from_octets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if constexpr (std::endian::native == std::endian::little) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
  } else {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
  }
}

constexpr uint32_t kBeaconGroup = ipv4_from_octets(239, 255, 61, 63);
constexpr uint32_t kBeaconBroadcast = ipv4_from_octets(255, 255, 255, 255);
constexpr uint32_t kBeaconLoopback = ipv4_from_octets(127, 0, 0, 1);

// The first octet of an address in network byte order.
uint8_t ipv4_first_octet(uint32_t address);
// The address in dotted form ("10.77.0.2").
std::string ipv4_text(uint32_t address);

using BeaconDatagram = std::array<uint8_t, kBeaconDatagramSize>;

// What a datagram is, by its length and magic.
enum class BeaconDatagramKind : uint8_t {
  kForeign,   // shorter than 77 bytes or another magic
  kAnnounce,  // KEL!, 77 bytes or more
  kPing,      // KELP, 77 bytes or more (ping, reply or an unknown type)
};

// A ping or reply as received.
struct BeaconPing {
  uint8_t type = 0;     // kBeaconPingType, kBeaconReplyType, or another value to ignore
  int64_t sent_us = 0;  // the pinger's steady-clock time in microseconds
  std::string name;     // the sender's name (a replier's in a reply), at most 64 bytes
};

// The part of a name that goes on the wire: at most 63 bytes, ending before any zero byte.
std::string_view beacon_wire_name(std::string_view name);
// The name field at data (64 bytes): the bytes up to the first zero, all 64 when there is none.
std::string read_beacon_name(const uint8_t* field);

// The 77-byte announcement of a node; the name is cut as beacon_wire_name does.
BeaconDatagram encode_beacon_announce(uint8_t kind, uint16_t a, uint16_t b, uint32_t instance, std::string_view name);
// The 77-byte ping carrying the pinger's steady-clock time in microseconds and its name.
BeaconDatagram encode_beacon_ping(int64_t sent_us, std::string_view name);

// Classifies a received datagram; kForeign for a null pointer.
BeaconDatagramKind classify_beacon_datagram(const uint8_t* data, size_t length);
// The peer an announcement describes (ip, last_seen and ifindex left empty, rtt_ms -1); no value
// when the datagram is not an announcement.
std::optional<BeaconPeer> parse_beacon_announce(const uint8_t* data, size_t length);
// The ping or reply; no value when the datagram is not one.
std::optional<BeaconPing> parse_beacon_ping(const uint8_t* data, size_t length);
// Turns a received ping into this node's reply in place: type 1, the name field replaced, the
// timestamp and every byte from 77 on kept. False (nothing changed) when it is not a KELP datagram.
bool turn_beacon_ping_into_reply(uint8_t* data, size_t length, std::string_view name);

}  // namespace kel
