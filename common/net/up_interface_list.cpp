/*
 * Filters a source's address records on each call; the shared cache supplies only the source here,
 * never its table.
 */
#include "common/net/up_interface_list.h"

#include <exception>

#include "common/net/interface_table_cache.h"

namespace kel::net {

std::vector<Ipv4InterfaceAddress> list_up_ipv4_interfaces(platform::net::IInterfaceSource& source) {
  using platform::net::AddressFamily;
  std::vector<Ipv4InterfaceAddress> up;
  for (const auto& rec : source.list_addresses()) {
    // A record without a netmask is dropped, whereas the interface table gives it a default.
    if (!rec.has_address || !rec.has_netmask || rec.family != AddressFamily::kIpv4) continue;
    if (!(rec.flags & platform::net::kInterfaceUp) || (rec.flags & platform::net::kInterfaceLoopback)) continue;
    up.push_back(Ipv4InterfaceAddress{rec.address, rec.netmask, rec.name.empty() ? 0u : rec.ifindex});
  }
  return up;
}

std::vector<Ipv4InterfaceAddress> list_up_ipv4_interfaces() {
  auto source = interface_table_state().source();
  if (!source) return {};
  // The overload above lets exceptions through; here a std::exception becomes an empty list.
  try {
    return list_up_ipv4_interfaces(*source);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kel::net
