// links: kel_common
// Feeds the discovery datagram parsers arbitrary bytes (at most the 256 a beacon reads), turns
// pings into replies, and checks what the parsers promise: bounded names without zero bytes, the
// node id only from 89 bytes on, and a reply that keeps everything but the type and name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/discovery/beacon_datagram.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kel::kBeaconReceiveSize) size = kel::kBeaconReceiveSize;
  // An exact-size copy, so a read past the datagram is caught by the address sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();

  const auto kind = kel::classify_beacon_datagram(p, size);
  if (const auto peer = kel::parse_beacon_announce(p, size)) {
    check(kind == kel::BeaconDatagramKind::kAnnounce && size >= kel::kBeaconDatagramSize);
    check(peer->name.size() <= kel::kBeaconNameField);
    check(peer->name.find('\0') == std::string::npos);
    check(peer->id_hex.empty() || (peer->id_hex.size() == 16 && size >= kel::kBeaconNodeIdSize));
    check(size >= kel::kBeaconExtensionSize || (peer->ext_a == 0 && peer->ext_b == 0));
    // What we would send for this peer parses back to the same fields.
    const auto again = kel::encode_beacon_announce(peer->kind, peer->a, peer->b, peer->instance, peer->name);
    const auto back = kel::parse_beacon_announce(again.data(), again.size());
    check(back && back->kind == peer->kind && back->a == peer->a && back->b == peer->b &&
          back->instance == peer->instance && back->name == kel::beacon_wire_name(peer->name));
  }
  if (const auto ping = kel::parse_beacon_ping(p, size)) {
    check(kind == kel::BeaconDatagramKind::kPing);
    check(ping->name.size() <= kel::kBeaconNameField && ping->name.find('\0') == std::string::npos);
    std::vector<uint8_t> reply = bytes;
    check(kel::turn_beacon_ping_into_reply(reply.data(), reply.size(), ping->name));
    check(reply[4] == kel::kBeaconReplyType);
    check(std::memcmp(reply.data(), bytes.data(), 4) == 0);
    check(std::memcmp(reply.data() + 5, bytes.data() + 5, 8) == 0);
    check(size == kel::kBeaconDatagramSize ||
          std::memcmp(reply.data() + kel::kBeaconDatagramSize, bytes.data() + kel::kBeaconDatagramSize,
                      size - kel::kBeaconDatagramSize) == 0);
    check(reply[76] == 0);
  } else {
    std::vector<uint8_t> copy = bytes;
    check(!kel::turn_beacon_ping_into_reply(copy.empty() ? nullptr : copy.data(), copy.size(), "x"));
    check(copy == bytes);
  }
  return 0;
}
