/*
 * Chooses an interface name by walking the table entries twice with one shared filter. The two
 * public forms differ in where the entries come from and how a name is judged wireless.
 */
#include "driver/bridge/wired_interface_choice.h"

#include <arpa/inet.h>

#include "common/net/interface_rules.h"
#include "common/net/interface_table_cache.h"

namespace kel::driver {
namespace {

bool is_link_local(uint32_t address) { return (ntohl(address) & 0xFFFF0000u) == 0xA9FE0000u; }

template <class IsWireless>
std::string pick_from(const std::vector<net::InterfaceEntry>& entries, IsWireless is_wireless) {
  const auto usable = [&](const net::InterfaceEntry& e) {
    return !e.name.empty() && !net::is_loopback_name(e.name) && !is_wireless(e.name);
  };
  // A full pass of its own, so a link-local entry late in the table still wins over an earlier one
  // with another address.
  for (const auto& e : entries) {
    if (usable(e) && is_link_local(e.address)) return e.name;
  }
  for (const auto& e : entries) {
    if (usable(e)) return e.name;
  }
  return {};
}

}  // namespace

std::string pick_wired_interface(const net::InterfaceTable& table) {
  return pick_from(table.entries, [&](const std::string& name) { return net::is_wireless_interface(table, name); });
}

std::string pick_wired_interface() {
  const net::InterfaceTable now = net::build_interface_table();
  return pick_from(now.entries, [](const std::string& name) { return net::is_wireless_interface(name, true); });
}

}  // namespace kel::driver
