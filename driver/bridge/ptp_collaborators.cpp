/*
 * Completes a set of collaborators by replacing only the members left empty, so a caller can
 * supply some of them and take the system's for the rest.
 */
#include "driver/bridge/ptp_collaborators.h"

#include <unistd.h>

#include "common/net/interface_table_cache.h"
#include "driver/bridge/stdio_ptp_console.h"
#include "driver/bridge/udp_ptp_socket_layer.h"
#include "driver/bridge/wired_interface_choice.h"
#include "platform/host_time.h"

namespace kel {

PtpCollaborators with_system_defaults(PtpCollaborators c) {
  if (!c.sockets) c.sockets = std::make_shared<UdpPtpSocketLayer>();
  if (!c.console) c.console = std::make_shared<StdioPtpConsole>();
  if (!c.steady_ns) c.steady_ns = [] { return platform::monotonic_ns(); };
  // The integer division drops the digits below a microsecond: 1234567 ns becomes 1234000 ns.
  if (!c.wall_ns) c.wall_ns = [] { return platform::wall_ns() / 1000 * 1000; };
  if (!c.pick_interface) c.pick_interface = [] { return driver::pick_wired_interface(); };
  if (!c.interface_table) c.interface_table = [](bool refresh) { return net::get_interface_table(refresh); };
  if (c.process_id == 0) c.process_id = uint32_t(::getpid());
  return c;
}

}  // namespace kel
