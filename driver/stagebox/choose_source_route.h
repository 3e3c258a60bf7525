#pragma once
#include <cstddef>
#include <cstdint>

#include "common/net/up_interface_list.h"

namespace kel::driver {

// The local address and interface a box's datagrams leave from.
struct SourceRoute {
  uint32_t address = 0;  // IPv4, network byte order; 0 = let the routing table choose
  uint32_t ifindex = 0;

  // The packed form: (address << 32) | interface index.
  uint64_t packed() const { return (uint64_t{address} << 32) | ifindex; }
  static SourceRoute unpack(uint64_t word) { return SourceRoute{uint32_t(word >> 32), uint32_t(word)}; }
  bool operator==(const SourceRoute&) const = default;
};

// Chooses the interface whose subnet holds the box: only the pinned interface counts when pinned is
// not 0; otherwise an interface on preferred beats every other one; otherwise the longest prefix wins
// (the first of equal ones). {0, 0} for a box address of 0 or on 127/8, or when no subnet holds it.
SourceRoute choose_source_route(uint32_t box_address, const net::Ipv4InterfaceAddress* interfaces, size_t count,
                                uint32_t pinned, uint32_t preferred);

}  // namespace kel::driver
