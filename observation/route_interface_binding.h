#pragma once
// Ties a socket to the local interface on the destination's subnet, so a box on a directly
// attached network is reached through that interface even when the default route points elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net/up_interface_list.h"

namespace kel::driver {

// The destination as a dotted IPv4 literal in network byte order; no value when it does not parse
// (names are never resolved).
std::optional<uint32_t> parse_ipv4_literal(const std::string& text);

// The interface whose subnet holds destination (network byte order), with the longest prefix, the
// first of equal prefixes winning; entries with address or netmask 0 or an address in 127/8 are
// skipped. No value for a destination in 127/8 or 0.0.0.0, or when no entry matches.
std::optional<net::Ipv4InterfaceAddress> choose_route_interface(const std::vector<net::Ipv4InterfaceAddress>& interfaces,
                                                                uint32_t destination);

// Chooses the interface for destination among interfaces, ties socket to it (when its index is
// known) and binds socket to its address at local_port; with always_bind and no interface, binds
// the wildcard address. 0 when nothing was bound, else the bind result (0 or -1).
int bind_to_route_interface(int socket, const std::string& destination, uint16_t local_port, bool always_bind,
                            const std::vector<net::Ipv4InterfaceAddress>& interfaces);
// The same over the host's up, non-loopback IPv4 interfaces, read afresh.
int bind_to_route_interface(int socket, const std::string& destination, uint16_t local_port, bool always_bind);

}  // namespace kel::driver
