#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::net {

// Room for an interface name and its terminating zero.
inline constexpr size_t kInterfaceNameCapacity = 32;
using InterfaceNameBuffer = std::array<char, kInterfaceNameCapacity>;

// Turns an interface index into the interface's name; asked per received datagram, so an
// implementation must not allocate or wait for a lock.
class IInterfaceNameResolver {
 public:
  virtual ~IInterfaceNameResolver() = default;
  // Writes the zero-terminated name of the interface with index ifindex into name; false when the
  // index does not resolve (name is then unspecified).
  virtual bool name_of(uint32_t ifindex, InterfaceNameBuffer& name) const = 0;
};

}  // namespace kel::net
