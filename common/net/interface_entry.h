#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace kel::net {

// One IPv4 address of one interface.
struct InterfaceEntry {
  std::string name;               // the interface name (en0, lo0 ...)
  uint32_t address = 0;           // network byte order
  uint32_t netmask = 0;           // network byte order; 255.255.255.0 when the system reports none
  std::array<uint8_t, 6> mac{};   // the interface's hardware address; all zero when none is known
  bool has_mac = false;           // a 6-byte link-layer address was found for the interface
};

}  // namespace kel::net
