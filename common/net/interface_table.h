#pragma once
#include <string>
#include <vector>

#include "common/net/interface_entry.h"
#include "platform/net/interface_source.h"

namespace kel::net {

// An immutable snapshot of the host's IPv4 interfaces.
struct InterfaceTable {
  // One entry per IPv4 address, in the system's order; loopback and down interfaces included.
  std::vector<InterfaceEntry> entries;
  // The names of the interfaces the system lists as IEEE 802.11, in its order.
  std::vector<std::string> wireless;
};

// Builds a table from the source; a failed query gives empty lists, never an error.
InterfaceTable build_interface_table(platform::net::IInterfaceSource& source);
// Builds a table from the system's interfaces; a failed query gives empty lists.
InterfaceTable build_interface_table();

}  // namespace kel::net
