#pragma once
#include <cstdint>
#include <string>

namespace kel {

// One node heard by a discovery beacon.
struct BeaconPeer {
  std::string name;      // from the datagram, up to its first zero byte (at most 64 bytes)
  uint8_t kind = 0;      // 0 panel, 1 mixer server, 2 driver, 4 stagebox, 5 stagebox transport
  std::string ip;        // the sender's IPv4 address, dotted
  uint16_t a = 0;        // meaning belongs to the sender's kind
  uint16_t b = 0;
  uint32_t instance = 0;
  int64_t last_seen = 0;   // steady-clock ns of the last announcement heard
  double rtt_ms = -1.0;    // round-trip time; -1 until a reply to this beacon's ping was measured
  uint16_t ext_a = 0;      // 0 when the announcement had no extension
  uint16_t ext_b = 0;
  uint32_t ifindex = 0;    // local interface the last announcement arrived on; 0 when unknown
  std::string id_hex;      // the 8-byte node id as 16 lowercase hex digits; empty when absent or zero
};

}  // namespace kel
