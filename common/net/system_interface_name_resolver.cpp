/*
 * Asks the system for an interface's name by index, writing straight into the caller's buffer.
 */
#include "common/net/system_interface_name_resolver.h"

#include <net/if.h>

namespace kel::net {

// if_indextoname may write up to IF_NAMESIZE bytes, terminator included.
static_assert(size_t(IF_NAMESIZE) <= kInterfaceNameCapacity, "an interface name must fit the buffer");

bool SystemInterfaceNameResolver::name_of(uint32_t ifindex, InterfaceNameBuffer& name) const {
  if (ifindex == 0) return false;
  name[0] = '\0';
  if (::if_indextoname(ifindex, name.data()) == nullptr) return false;
  name.back() = '\0';
  return true;
}

}  // namespace kel::net
