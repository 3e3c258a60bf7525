#pragma once
#include <cstdint>

#include "driver/stagebox/choose_source_route.h"

namespace kel::driver {

// Where the box's datagrams go and how they leave, published as one value: the box's address and
// data port, the source route toward that address and this host's address toward it. A reader never
// pairs a new address with the route chosen for the old one.
struct BoxPath {
  uint32_t address = 0;  // IPv4, network byte order; 0 = unknown
  uint16_t port = 0;     // the box's data port, host order
  uint16_t unused = 0;
  SourceRoute route{};
  uint32_t local_address = 0;  // this host's IPv4 address toward the box (0 = unknown)
  uint32_t unused_tail = 0;

  // Address and port in one word: (address << 32) | port.
  uint64_t endpoint() const { return (uint64_t{address} << 32) | port; }
  // True when datagrams can be sent: both the address and the port are known.
  bool reachable() const { return address != 0 && port != 0; }
};

}  // namespace kel::driver
