#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/net/interface_table.h"
#include "driver/bridge/i_ptp_console.h"
#include "driver/bridge/i_ptp_socket_layer.h"

namespace kel {

// What a PTP engine works with; every empty member takes the system's own.
struct PtpCollaborators {
  std::shared_ptr<IPtpSocketLayer> sockets;  // null: UDP sockets
  std::shared_ptr<IPtpConsole> console;      // null: standard output and standard error
  std::function<uint64_t()> steady_ns;       // null: the monotonic clock
  // Wall-clock ns since 1970 for time stamps; null: the system clock at microsecond resolution.
  std::function<int64_t()> wall_ns;
  // The wired interface that stands for "eth0" or an empty name; null: kel::driver::pick_wired_interface.
  std::function<std::string()> pick_interface;
  // The interface table for a refresh flag; null: kel::net::get_interface_table.
  std::function<std::shared_ptr<const net::InterfaceTable>(bool refresh)> interface_table;
  uint32_t process_id = 0;  // mixed into the clock identity; 0: this process's ID
};

// Fills every empty member of c with the system's own.
PtpCollaborators with_system_defaults(PtpCollaborators c);

}  // namespace kel
