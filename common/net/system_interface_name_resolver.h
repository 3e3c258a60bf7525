#pragma once
#include "common/net/i_interface_name_resolver.h"

namespace kel::net {

// The system's index-to-name table (if_indextoname).
class SystemInterfaceNameResolver final : public IInterfaceNameResolver {
 public:
  // Writes the name of interface ifindex; false for index 0 or an index the system does not know.
  bool name_of(uint32_t ifindex, InterfaceNameBuffer& name) const override;
};

}  // namespace kel::net
