/*
 * Builds the interface table from a source's raw records in two passes. IPv4 records become
 * entries first, then link-layer records fill in hardware addresses, matched by interface name.
 * The order matters because a link record may come before the IPv4 records of its interface.
 */
#include "common/net/interface_table.h"

#include <bit>
#include <cstring>

namespace kel::net {
namespace {

using platform::net::AddressFamily;

// 255.255.255.0 in network byte order.
constexpr uint32_t kDefaultNetmask = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
// Names longer than this do not fit the 64-byte conversion buffer with its terminator.
constexpr size_t kMaxWirelessNameBytes = 63;

}  // namespace

InterfaceTable build_interface_table(platform::net::IInterfaceSource& source) {
  InterfaceTable table;
  for (auto& name : source.wireless_names()) {
    if (name.empty() || name.size() > kMaxWirelessNameBytes) continue;
    table.wireless.push_back(std::move(name));
  }

  const auto records = source.list_addresses();
  // The wireless names gathered above are kept even when there are no addresses.
  if (records.empty()) return table;

  for (const auto& rec : records) {
    if (rec.name.empty() || !rec.has_address || rec.family != AddressFamily::kIpv4) continue;
    InterfaceEntry entry;
    entry.name = rec.name;
    entry.address = rec.address;
    entry.netmask = rec.has_netmask ? rec.netmask : kDefaultNetmask;
    table.entries.push_back(std::move(entry));
  }
  for (const auto& rec : records) {
    if (rec.name.empty() || !rec.has_address || rec.family != AddressFamily::kLink) continue;
    // Exactly six bytes fill mac; other lengths leave has_mac false.
    if (rec.link_address_len != 6) continue;
    // No break after a match: an interface with two IPv4 addresses has two entries, and both need
    // the hardware address.
    for (auto& entry : table.entries) {
      if (entry.name != rec.name) continue;
      std::memcpy(entry.mac.data(), rec.link_address, 6);
      entry.has_mac = true;
    }
  }
  return table;
}

InterfaceTable build_interface_table() {
  auto source = platform::net::make_system_interface_source();
  return build_interface_table(*source);
}

}  // namespace kel::net
