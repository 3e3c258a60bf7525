/*
 * Ties a socket to a named interface in two steps: the tie itself by interface index, then the
 * multicast source address from a freshly built table. Only the first step decides the result.
 */
#include "driver/bridge/socket_interface_binding.h"

#include "common/net/interface_table.h"
#include "platform/net/data_socket.h"
#include "platform/net/udp_socket_options.h"

namespace kel::driver {

bool bind_socket_to_interface(int socket, const std::string& name) {
  if (socket < 0 || name.empty() || name == "lo" || name == "lo0" || name == "127.0.0.1") return false;
  const uint32_t index = platform::net::interface_index(name.c_str());
  if (index == 0) return false;
  if (!platform::net::bind_socket_to_interface(socket, index)) return false;
  const net::InterfaceTable table = net::build_interface_table();
  for (const auto& e : table.entries) {
    if (e.name != name) continue;
    // The first entry with this name decides, even when its address is 0; a failure here is not
    // reported.
    if (e.address != 0) platform::net::set_multicast_interface(socket, e.address);
    break;
  }
  return true;
}

}  // namespace kel::driver
