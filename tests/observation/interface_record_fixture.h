#pragma once
// An IPv4 entry of the interface-address list, as the system would report it, for tests.
#include <arpa/inet.h>

#include "platform/net/interface_source.h"

namespace kel::test {

inline platform::net::InterfaceAddressRecord ipv4_interface_record(const char* name, const char* address,
                                                                   const char* netmask = nullptr,
                                                                   uint32_t flags = platform::net::kInterfaceUp) {
  platform::net::InterfaceAddressRecord r;
  r.name = name;
  r.family = platform::net::AddressFamily::kIpv4;
  r.has_address = true;
  inet_pton(AF_INET, address, &r.address);
  if (netmask) {
    r.has_netmask = true;
    inet_pton(AF_INET, netmask, &r.netmask);
  }
  r.flags = flags;
  return r;
}

}  // namespace kel::test
