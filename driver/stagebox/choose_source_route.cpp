/*
 * Scans the interface list once for subnets containing the box and keeps the best one so far,
 * ranked by the pinned or preferred interface and then by prefix length.
 */
#include "driver/stagebox/choose_source_route.h"

#include <bit>

#include "common/discovery/beacon_datagram.h"

namespace kel::driver {

SourceRoute choose_source_route(uint32_t box_address, const net::Ipv4InterfaceAddress* interfaces, size_t count,
                                uint32_t pinned, uint32_t preferred) {
  if (box_address == 0 || ipv4_first_octet(box_address) == 127 || interfaces == nullptr) return {};
  const net::Ipv4InterfaceAddress* best = nullptr;
  int best_prefix = -1;
  for (size_t i = 0; i < count; ++i) {
    const net::Ipv4InterfaceAddress& c = interfaces[i];
    if (c.address == 0 || c.netmask == 0 || ipv4_first_octet(c.address) == 127) continue;
    // XOR leaves the bits where the two addresses differ; any of them under the mask means a
    // different subnet.
    if ((c.netmask & (box_address ^ c.address)) != 0) continue;
    const int prefix = std::popcount(c.netmask);
    if (pinned != 0) {
      // A pin has no fallback: if the pinned interface doesn't reach the box's subnet, the result
      // is the empty route.
      if (c.ifindex != pinned) continue;
      if (prefix > best_prefix) best = &c, best_prefix = prefix;
    } else if (preferred != 0) {
      const bool on = c.ifindex == preferred;
      const bool best_on = best != nullptr && best->ifindex == preferred;
      // Being on the preferred interface outranks prefix length, so a /16 there beats a /24
      // elsewhere in either list order. Length decides only between two candidates that are both
      // on it or both off it.
      if (best == nullptr || (on && !best_on) || (prefix > best_prefix && on == best_on)) best = &c, best_prefix = prefix;
    } else if (prefix > best_prefix) {
      best = &c, best_prefix = prefix;
    }
  }
  return best != nullptr ? SourceRoute{best->address, best->ifindex} : SourceRoute{};
}

}  // namespace kel::driver
