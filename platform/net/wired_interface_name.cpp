/*
 * Matches by case-sensitive prefix alone: "enp3s0" and "eth0" pass, "wlan0" doesn't.
 */
#include "platform/net/wired_interface_name.h"

namespace kel::platform::net {

bool is_ethernet_interface_name(std::string_view name) { return name.starts_with("en") || name.starts_with("eth"); }

}  // namespace kel::platform::net
