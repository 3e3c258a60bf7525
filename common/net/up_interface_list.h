#pragma once
#include <cstdint>
#include <vector>

#include "platform/net/interface_source.h"

namespace kel::net {

// One IPv4 address of an interface that is up and not loopback.
struct Ipv4InterfaceAddress {
  uint32_t address = 0;  // network byte order
  uint32_t netmask = 0;  // network byte order
  uint32_t ifindex = 0;  // 0 when the name cannot be resolved
};

// The IPv4 addresses of the interfaces that are up and not loopback, read afresh from the source;
// empty when the query fails.
std::vector<Ipv4InterfaceAddress> list_up_ipv4_interfaces(platform::net::IInterfaceSource& source);
// The same from the process-wide interface source (never cached); empty when the query fails.
std::vector<Ipv4InterfaceAddress> list_up_ipv4_interfaces();

}  // namespace kel::net
