#pragma once
#include <string>

#include "common/net/interface_table.h"

namespace kel::driver {

// The wired interface the bridge's sockets use: among the table's IPv4 entries whose name is
// neither loopback nor wireless (by name or in the table's wireless list), the first with a
// link-local address (169.254.0.0/16), else the first; empty when there is none.
std::string pick_wired_interface(const net::InterfaceTable& table);
// The same over the host's interface addresses read now; wireless interfaces are those the
// process-wide table lists (refreshed when old).
std::string pick_wired_interface();

}  // namespace kel::driver
