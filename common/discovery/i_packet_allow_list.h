#pragma once
#include <cstdint>

namespace kel {

// An allow-list of senders that a receive loop consults per datagram (the network adapter
// registry is one).
class IPacketAllowList {
 public:
  virtual ~IPacketAllowList() = default;
  // True when a datagram from address (network byte order) that arrived on the interface with
  // index ifindex (below 1: not known) is acceptable.
  virtual bool is_packet_allowed(uint32_t address, int ifindex) const = 0;
};

}  // namespace kel
